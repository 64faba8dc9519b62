// Throughput of the passing outputs: from the passing channel to one WebSocket client on
// loopback, and into the RaceResult file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <unistd.h>

#include "p3/testing/example_passing.hpp"
#include "ws/rr_file.hpp"
#include "ws/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

p3::Passing typical(std::uint64_t n) { return p3::testing::example_passing(n); }

// Passings sent on the channel and read back by one client; each iteration moves a batch.
void BM_WebSocketOneClient(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  auto [tx, keep] = common::broadcast_channel<p3::Passing>(64000);
  common::CancellationToken token;
  std::promise<std::uint16_t> listening;
  ws::WebSocketServerOptions options;
  options.on_listening = [&](std::uint16_t p) { listening.set_value(p); };
  asio::co_spawn(ioc, ws::websocket_server(0, tx, token, options), asio::detached);
  const std::uint16_t port = listening.get_future().get();

  asio::io_context client_ioc;
  beast::websocket::stream<tcp::socket> client(client_ioc);
  client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  client.handshake("127.0.0.1", "/");
  while (tx.receiver_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const p3::Passing p = typical(1234567);
  beast::flat_buffer buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) tx.send(p);
    for (int i = 0; i < batch; ++i) {
      buffer.clear();
      bytes += client.read(buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));

  token.cancel();
  buffer.clear();
  boost::system::error_code ec;
  client.read(buffer, ec);  // "Disconnected"
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_WebSocketOneClient)->Arg(1)->Arg(100)->UseRealTime();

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
