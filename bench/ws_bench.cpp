// Throughput of the passing outputs: from the passing channel to one WebSocket client on
// loopback, to one fast client while N others connect and disconnect all the time, and into
// the RaceResult file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "p3/testing/example_passing.hpp"
#include "ws/rr_file.hpp"
#include "ws/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

p3::Passing typical(std::uint64_t n) { return p3::testing::example_passing(n); }

// A WebSocket server on a free loopback port, run by `threads` threads, with its channel.
struct BenchServer {
  explicit BenchServer(int threads) {
    for (int i = 0; i < threads; ++i) runners.emplace_back([this] { ioc.run(); });
    std::promise<std::uint16_t> listening;
    ws::WebSocketServerOptions options;
    options.on_listening = [&](std::uint16_t p) { listening.set_value(p); };
    options.on_client_subscribed = [this] { ++subscribed; };
    // On a strand of its own, as the run starts every task.
    asio::co_spawn(asio::make_strand(ioc), ws::websocket_server(0, tx, token, options), asio::detached);
    endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), listening.get_future().get());
  }
  // Waits until `clients` clients in all have subscribed: each gets the passings sent from then on.
  void wait_for_clients(int clients) const {
    while (subscribed < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The stop as the run makes it; the clients get "Disconnected".
  void stop() {
    token.cancel();
    tx.close();
  }
  ~BenchServer() {
    stop();
    work.reset();
    for (auto& t : runners) t.join();
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> runners;
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel =
      common::broadcast_channel<p3::Passing>(64000);
  common::Sender<p3::Passing>& tx = channel.first;
  common::CancellationToken token;
  tcp::endpoint endpoint;
  std::atomic<int> subscribed{0};
};

// The one client of a BenchServer: connected and subscribed once made.
struct BenchClient {
  explicit BenchClient(BenchServer& s) : server(s) {
    stream.next_layer().connect(server.endpoint);
    stream.handshake("127.0.0.1", "/");
    server.wait_for_clients(1);
  }
  // Reads one message; its size.
  std::size_t read() {
    buffer.clear();
    return stream.read(buffer);
  }
  // Stops the server and reads its "Disconnected".
  void stop_server() {
    server.stop();
    buffer.clear();
    boost::system::error_code ec;
    stream.read(buffer, ec);
  }

  BenchServer& server;
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> stream{ioc};
  beast::flat_buffer buffer;
};

// Passings sent on the channel and read back by one client; each iteration moves a batch.
void BM_WebSocketOneClient(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  BenchServer server(2);
  auto& tx = server.tx;
  BenchClient client(server);

  const p3::Passing p = typical(1234567);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) tx.send(p);
    for (int i = 0; i < batch; ++i) bytes += client.read();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  client.stop_server();
}
BENCHMARK(BM_WebSocketOneClient)->Arg(1)->Arg(100)->UseRealTime();

// Bursts of 200 passings, each sent at once after a pause (a field of riders crossing the
// line), read by one client as they come. Reported: how long the last passing of a burst
// took from its send to the client (median and 99th percentile over the bursts), and the
// share of all passings that took more than 30 ms.
void BM_WebSocketBurstLatency(benchmark::State& state) {
  constexpr int kBursts = 50;
  constexpr int kBurst = 200;
  constexpr auto kPause = std::chrono::milliseconds(100);
  using Clock = std::chrono::steady_clock;
  BenchServer server(2);
  BenchClient client(server);

  const p3::Passing p = typical(1234567);
  std::vector<double> last_ms;
  long slow = 0;
  std::vector<Clock::time_point> sent(kBurst);
  for (auto _ : state) {
    for (int b = 0; b < kBursts; ++b) {
      std::this_thread::sleep_for(kPause);
      for (int i = 0; i < kBurst; ++i) {
        sent[static_cast<std::size_t>(i)] = Clock::now();
        server.tx.send(p);
      }
      double ms = 0;
      for (int i = 0; i < kBurst; ++i) {
        client.read();
        ms = std::chrono::duration<double, std::milli>(Clock::now() - sent[static_cast<std::size_t>(i)]).count();
        if (ms > 30.0) ++slow;
      }
      last_ms.push_back(ms);
    }
  }
  std::sort(last_ms.begin(), last_ms.end());
  const auto at = [&](double q) { return last_ms[static_cast<std::size_t>(q * static_cast<double>(last_ms.size() - 1))]; };
  state.counters["last_median_ms"] = at(0.5);
  state.counters["last_p99_ms"] = at(0.99);
  state.counters["over_30ms_pct"] = 100.0 * static_cast<double>(slow) / static_cast<double>(last_ms.size() * kBurst);
  client.stop_server();
}
BENCHMARK(BM_WebSocketBurstLatency)->Iterations(1)->Unit(benchmark::kSecond);

std::string proc_status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return {};
}

double proc_kib(const char* key) {
  const std::string line = proc_status(key);
  return line.empty() ? 0.0 : std::stod(line.substr(line.find(':') + 1));
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n - 2;
}

// One fast client while N others connect, read a few passings and disconnect all the time;
// the passings come at a steady 90,000 a second (a burst of a decoder that the durable
// outputs pace) for 3 s. Reported: the passings per second the fast client got, whether it
// got them all, the process's RSS (now and at most) and its open descriptors at the end.
void BM_WebSocketChurningClients(benchmark::State& state) {
  const int churners = static_cast<int>(state.range(0));
  constexpr int kRate = 90000;      // passings a second
  constexpr int kSeconds = 3;
  constexpr int kTotal = kRate * kSeconds;
  constexpr int kServerThreads = 4;  // a converter runs one worker per hardware thread
  for (auto _ : state) {
    BenchServer bench(kServerThreads);
    auto& tx = bench.tx;
    const tcp::endpoint server = bench.endpoint;

    // The fast client counts the passings, numbered 1..kTotal.
    std::atomic<long> fast_got{0};
    std::atomic<bool> fast_cut{false};
    std::thread fast([&] {
      asio::io_context cioc;
      beast::websocket::stream<tcp::socket> c(cioc);
      c.next_layer().connect(server);
      c.handshake("127.0.0.1", "/");
      beast::flat_buffer b;
      for (;;) {
        b.clear();
        boost::system::error_code ec;
        c.read(b, ec);
        if (ec) {
          if (fast_got < kTotal) fast_cut = true;
          return;
        }
        if (beast::buffers_to_string(b.data()) == "Disconnected") return;
        ++fast_got;
      }
    });
    bench.wait_for_clients(1);

    std::atomic<bool> churning{true};
    std::atomic<long> churns{0};
    std::vector<std::thread> churn_threads;
    for (int i = 0; i < churners; ++i) {
      churn_threads.emplace_back([&] {
        while (churning) {
          try {
            asio::io_context cioc;
            beast::websocket::stream<tcp::socket> c(cioc);
            c.next_layer().connect(server);
            c.handshake("127.0.0.1", "/");
            beast::flat_buffer b;
            for (int k = 0; k < 50 && churning; ++k) {
              b.clear();
              c.read(b);
            }
            ++churns;
          } catch (const std::exception&) {
            // the server closed it (fell behind) or the run is ending: connect again
          }
        }
      });
    }

    const auto start = std::chrono::steady_clock::now();
    for (int sent = 0; sent < kTotal;) {
      const auto due = start + std::chrono::microseconds(static_cast<long long>(sent) * 1000000 / kRate);
      std::this_thread::sleep_until(due);
      for (int k = 0; k < 900 && sent < kTotal; ++k) tx.send(typical(static_cast<std::uint64_t>(++sent)));
    }
    while (fast_got < kTotal && !fast_cut &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(kSeconds + 10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["fast_passings_per_s"] = static_cast<double>(fast_got) / secs;
    state.counters["fast_got_all"] = fast_got == kTotal ? 1 : 0;
    state.counters["rss_mb"] = proc_kib("VmRSS:") / 1024.0;
    state.counters["peak_rss_mb"] = proc_kib("VmHWM:") / 1024.0;
    state.counters["open_fds"] = open_descriptors();
    state.counters["churns"] = static_cast<double>(churns);

    churning = false;
    bench.stop();
    fast.join();
    for (auto& t : churn_threads) t.join();
  }
}
BENCHMARK(BM_WebSocketChurningClients)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Many clients that read at once while passings come at a steady 5,000 a second for 3 s.
// Reported: how many clients got every passing, how many none, how many were cut, and the
// process's peak RSS.
void BM_WebSocketManyClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kRate = 5000;
  constexpr int kSeconds = 3;
  constexpr int kTotal = kRate * kSeconds;
  for (auto _ : state) {
    BenchServer bench(4);
    std::atomic<int> got_all{0};
    std::atomic<int> got_none{0};
    std::atomic<int> cut{0};
    std::atomic<int> finished{0};
    std::vector<int> handles(static_cast<std::size_t>(clients), -1);
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) {
      readers.emplace_back([&, i] {
        asio::io_context cioc;
        beast::websocket::stream<tcp::socket> c(cioc);
        c.next_layer().connect(bench.endpoint);
        c.handshake("127.0.0.1", "/");
        handles[static_cast<std::size_t>(i)] = static_cast<int>(c.next_layer().native_handle());
        beast::flat_buffer b;
        long got = 0;
        for (;;) {
          b.clear();
          boost::system::error_code ec;
          c.read(b, ec);
          if (ec) {
            ++cut;
            break;
          }
          if (beast::buffers_to_string(b.data()) == "Disconnected") break;
          ++got;
        }
        if (got == kTotal) ++got_all;
        if (got == 0) ++got_none;
        ++finished;
      });
    }
    bench.wait_for_clients(clients);
    const auto start = std::chrono::steady_clock::now();
    for (int sent = 0; sent < kTotal;) {
      const auto due = start + std::chrono::microseconds(static_cast<long long>(sent) * 1000000 / kRate);
      std::this_thread::sleep_until(due);
      for (int k = 0; k < 5 && sent < kTotal; ++k) bench.tx.send(typical(static_cast<std::uint64_t>(++sent)));
    }
    bench.stop();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (finished < clients && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int stuck = clients - finished;
    // A client still waiting after that was never served nor closed: end its read.
    for (const int h : handles) {
      if (h >= 0) ::shutdown(h, SHUT_RDWR);
    }
    for (auto& t : readers) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["got_all"] = got_all.load();
    state.counters["got_none"] = got_none.load();
    state.counters["cut"] = cut.load();
    state.counters["left_waiting"] = stuck;
    state.counters["peak_rss_mb"] = proc_kib("VmHWM:") / 1024.0;
  }
}
BENCHMARK(BM_WebSocketManyClients)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One append_rr_file call per passing, as the RaceResult-file task makes them.
void BM_RrFileAppend(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("norvoc_rr_bench_" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(path);
  const std::vector<p3::Passing> one{typical(12)};
  for (auto _ : state) ws::append_rr_file(one, path.string());
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove(path);
}
BENCHMARK(BM_RrFileAppend);

// The line alone, without the file.
void BM_RrFileLine(benchmark::State& state) {
  const p3::Passing p = typical(12);
  for (auto _ : state) benchmark::DoNotOptimize(ws::rr_file_line(p));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RrFileLine);

}  // namespace
