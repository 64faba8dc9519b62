#include "ws/ws_server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/panic.hpp"
#include "logs/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // generous: only ever reached when something is broken

// Polls `cond` until it holds or the time is up.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = kWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

p3::Passing numbered(std::uint64_t n) {
  p3::Passing p;
  p.decoder_id = "0A87E5";
  p.passing_number = n;
  p.transponder = static_cast<std::uint32_t>(4700 + n);
  p.rtc_time = "2024-05-01 12:34:56.789";
  p.strength = 117.5;
  p.hits = 23;
  p.low_battery = false;
  return p;
}

// A passing whose JSON is large, so that a client that doesn't read soon blocks the server.
p3::Passing bulky(std::uint64_t n) {
  p3::Passing p = numbered(n);
  p.loop_id = std::string(64 * 1024, static_cast<char>('a' + n % 26));
  return p;
}

// How much longer than an optimised build this build takes for the same work, roughly: a
// limit that only a broken server reaches in an optimised build is stretched by it.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int ws_test_slow_build = 4;
#else
constexpr int ws_test_slow_build = 1;
#endif

// The passing number in a passing's JSON text; 0 when there is none.
std::uint64_t ws_test_passing_number(const std::string& text) {
  const std::string key = "\"passing_number\":";
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

// A WebSocket client on an io_context of its own; every wait is bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  }

  // The next text message, or the error that ended the stream ("timeout" when none came).
  struct Read {
    std::string text;
    error_code ec;
    bool timed_out = false;
  };
  Read read(std::chrono::milliseconds limit = kWait) {
    Read r;
    beast::flat_buffer buffer;
    bool done = false;
    ws_.async_read(buffer, [&](error_code ec, std::size_t) {
      r.ec = ec;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      r.timed_out = true;
      beast::get_lowest_layer(ws_).socket().cancel();
      ioc_.restart();
      ioc_.run();
    }
    r.text = beast::buffers_to_string(buffer.data());
    return r;
  }

  void close_socket() { beast::get_lowest_layer(ws_).socket().close(); }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
};

class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::install_panic_log_hook();  // a failed connection is written to the log
    start_threads();
  }
  // Every connection sees the cancellation and winds down; the io_context then runs out
  // of work. Stopping it earlier would strand coroutines that wait on the channel.
  void TearDown() override {
    token_.cancel();
    sender_.close();  // as the run does once its decoder task has ended
    work_.reset();
    EXPECT_TRUE(eventually([&] { return finished_ == static_cast<int>(threads_.size()); }));
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  void start_threads() {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        ioc_.run();
        ++finished_;
      });
    }
  }

  // Starts the server on a free port and waits until it listens.
  void start(ws::WebSocketServerOptions options = {}) {
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    options.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    options.on_client_subscribed = [this] { ++subscribed_; };
    server_done_ = run(ws::websocket_server(0, sender_, token_, std::move(options)));
    auto f = listening->get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    port_ = f.get();
  }

  // On a strand of its own, as the run starts every task.
  std::future<common::TaskResult> run(asio::awaitable<common::TaskResult> task) {
    auto done = std::make_shared<std::promise<common::TaskResult>>();
    auto future = done->get_future();
    asio::co_spawn(asio::make_strand(ioc_), std::move(task),
                   [done](std::exception_ptr e, common::TaskResult r) {
                     if (e) {
                       done->set_exception(e);
                     } else {
                       done->set_value(std::move(r));
                     }
                   });
    return future;
  }

  // Connects a client and waits until its handler has subscribed.
  std::unique_ptr<Client> connect() {
    const int before = subscribed_;
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(eventually([&] { return subscribed_ == before + 1; }));
    return client;
  }

  // The stop as the run makes it: the token is cancelled, the decoder task sends the rest
  // of its last read, then the channel is closed.
  void stop(const std::vector<p3::Passing>& last_read = {}) {
    token_.cancel();
    for (const auto& p : last_read) send(p);
    sender_.close();
  }

  void send(const p3::Passing& p) { sender_.send(p); }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
  std::atomic<int> subscribed_{0};
  // The second half is kept unread, as the run does, so a send never lacks receivers.
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel_;
  common::Sender<p3::Passing>& sender_ = channel_.first;
  common::CancellationToken token_;
  std::future<common::TaskResult> server_done_;
  std::uint16_t port_ = 0;

 public:
  explicit WsServerTest(std::size_t capacity = 64000)
      : channel_(common::broadcast_channel<p3::Passing>(capacity)) {}
};

TEST_F(WsServerTest, ClientsGetPassingsSentAfterTheySubscribedThenDisconnected) {
  logs::Capture cap("debug");
  start();
  auto read_all = [](Client* client, const std::vector<p3::Passing>& expected) {
    for (const auto& p : expected) {
      const auto r = client->read();
      ASSERT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(r.text, p3::passing_to_json_text(p));
    }
  };
  // Once a client has read a passing, it has left the server's queue of passings not yet
  // made into frames, so a client that subscribes after that doesn't get it.
  auto early = connect();
  send(numbered(0));  // before a connects: a doesn't get it
  read_all(early.get(), {numbered(0)});
  auto a = connect();
  send(numbered(1));
  send(p3::default_passing());
  read_all(a.get(), {numbered(1), p3::default_passing()});
  auto b = connect();
  send(numbered(3));
  send(numbered(4));
  read_all(a.get(), {numbered(3), numbered(4)});
  read_all(b.get(), {numbered(3), numbered(4)});
  EXPECT_EQ(p3::passing_to_json_text(p3::default_passing()), R"({"msg":"PASSING"})");

  read_all(early.get(), {numbered(1), p3::default_passing(), numbered(3), numbered(4)});
  stop({numbered(5)});
  for (Client* client : {early.get(), a.get(), b.get()}) {
    EXPECT_EQ(client->read().text, p3::passing_to_json_text(numbered(5)));
    const auto bye = client->read();
    ASSERT_FALSE(bye.ec) << bye.ec.message();
    EXPECT_EQ(bye.text, "Disconnected");
    const auto end = client->read();
    EXPECT_TRUE(end.ec);
    EXPECT_FALSE(end.timed_out);
  }
  ASSERT_EQ(server_done_.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(server_done_.get(), std::nullopt);

  EXPECT_TRUE(eventually([&] { return cap.find("WS handler closed", "ws").size() == 3; }));
  EXPECT_EQ(cap.find("WS cancelling", "ws").size(), 1u);
  EXPECT_EQ(cap.find("WS client cancelling", "ws").size(), 3u);
  EXPECT_EQ(cap.find("New WebSocket connection: 127.0.0.1:", "ws").size(), 3u);
  EXPECT_EQ(cap.find("Peer address: 127.0.0.1:", "ws").size(), 3u);
  EXPECT_TRUE(cap.contains(fmt::format("Websocket server open on ws://localhost:{}", port_), "ws"));
  EXPECT_TRUE(cap.contains(fmt::format("Waiting for connections TcpListener {{ addr: 0.0.0.0:{} }}", port_), "ws"));
  EXPECT_TRUE(cap.find("panic").empty());
}

// Reads a raw HTTP answer until the server closes the connection.
std::string talk_http(std::uint16_t port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!request.empty()) asio::write(s, asio::buffer(request));
  std::string answer;
  error_code ec;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST_F(WsServerTest, PlainHttpRequestFailsOnlyItsConnection) {
  logs::Capture cap("debug");
  start();
  auto a = connect();
  const std::string answer = talk_http(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
  EXPECT_TRUE(eventually([&] { return !cap.find("panic").empty(); }));
  const auto failures = cap.find("panic");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, logs::Level::Error);
  EXPECT_NE(failures[0].message.find("panicked at 'Error during the websocket handshake occurred: "),
            std::string::npos)
      << failures[0].message;

  // the server and the client already connected go on
  auto b = connect();
  send(numbered(7));
  for (Client* c : {a.get(), b.get()}) EXPECT_EQ(c->read().text, p3::passing_to_json_text(numbered(7)));
  EXPECT_EQ(server_done_.wait_for(0s), std::future_status::timeout);
}

TEST_F(WsServerTest, ClientThatNeverFinishesItsHandshakeIsDropped) {
  logs::Capture cap("debug");
  ws::WebSocketServerOptions options;
  options.handshake_timeout = 300ms;
  start(options);
  // Half a request, then silence: the server must not wait for the rest forever.
  const std::string answer = talk_http(port_, "GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(eventually([&] { return !cap.find("panic").empty(); }));
  EXPECT_TRUE(cap.contains("Error during the websocket handshake occurred: ", "panic"));
  auto a = connect();  // still accepting
  send(numbered(1));
  EXPECT_EQ(a->read().text, p3::passing_to_json_text(numbered(1)));
}

TEST_F(WsServerTest, PortInUseFailsTheTask) {
  tcp::acceptor taken(ioc_, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  auto done = run(ws::websocket_server(port, sender_, token_));
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  try {
    done.get();
    FAIL() << "the server started on a port in use";
  } catch (const common::Panic& e) {
    EXPECT_EQ(std::string(e.what()).rfind("WebSocket server port bind error: AddrInUse (os error ", 0),
              0u)
        << e.what();
    // The place users read with it names the source file within the source tree, never the
    // build machine's folders.
    EXPECT_EQ(std::string(e.where().file_name()), "ws/ws_server.cpp");
  }
}

// A stop with a client that has much queued and a write under way: it still gets every
// passing sent until the channel closes, whole and in order, then "Disconnected".
TEST_F(WsServerTest, StopGivesAClientEverythingUntilTheChannelClosesThenDisconnected) {
  ws::WebSocketServerOptions options;
  options.stop_limit = 120s;  // never reached here, however loaded the machine
  start(options);
  auto a = connect();
  // The client reads nothing yet, so the server soon blocks in the middle of a message.
  constexpr int kCount = 400;  // more than loopback buffers hold
  for (int i = 0; i < kCount; ++i) send(bulky(i));
  stop({numbered(kCount), numbered(kCount + 1)});

  int whole = 0;
  for (;;) {
    const auto r = a->read();
    ASSERT_FALSE(r.ec) << "stream broken after " << whole << " messages: " << r.ec.message();
    if (r.text == "Disconnected") break;
    ASSERT_EQ(r.text, p3::passing_to_json_text(whole < kCount ? bulky(whole) : numbered(whole)));
    ++whole;
  }
  EXPECT_EQ(whole, kCount + 2);
  const auto end = a->read();
  EXPECT_TRUE(end.ec);
  EXPECT_FALSE(end.timed_out);
  ASSERT_EQ(server_done_.wait_for(kWait), std::future_status::ready);
}

TEST_F(WsServerTest, ClientThatStopsReadingIsClosedAfterTheGraceAtCancellation) {
  logs::Capture cap("debug");
  ws::WebSocketServerOptions options;
  options.stop_limit = 200ms;
  start(options);
  auto a = connect();
  for (int i = 0; i < 400; ++i) send(bulky(i));
  std::this_thread::sleep_for(200ms);
  token_.cancel();  // the channel stays open: only the stop limit ends the client
  EXPECT_TRUE(eventually([&] { return cap.contains("WS handler closed", "ws"); }));
  ASSERT_EQ(server_done_.wait_for(kWait), std::future_status::ready);
}

TEST_F(WsServerTest, ClientThatLeftIsNoticedAtTheNextFailedSend) {
  logs::Capture cap("debug");
  start();
  auto a = connect();
  auto b = connect();
  a->close_socket();
  std::uint64_t n = 0;
  EXPECT_TRUE(eventually([&] {
    send(numbered(n++));
    return cap.contains("Websocket disconnected", "ws");
  }));
  EXPECT_TRUE(eventually([&] { return cap.contains("WS handler closed", "ws"); }));
  EXPECT_TRUE(cap.contains("WS clinet Close", "ws"));
  // the other client got everything
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(b->read().text, p3::passing_to_json_text(numbered(i)));
}

// Lock step: a burst sent, then all of it read, many times over. Each burst must reach the
// client at once: a burst written as many small pieces, with the later pieces waiting for
// the client's delayed acknowledgement of the first, takes tens of milliseconds a round and
// runs far past the limit.
TEST_F(WsServerTest, EveryBurstReachesALockStepClientAtOnce) {
  start();
  auto a = connect();
  constexpr int kRounds = 1000;
  constexpr int kBurst = 100;
  const auto give_up = std::chrono::steady_clock::now() + 2 * kWait * ws_test_slow_build;
  std::uint64_t n = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBurst; ++i) send(numbered(n + i));
    for (int i = 0; i < kBurst; ++i, ++n) {
      const auto r = a->read();
      ASSERT_FALSE(r.ec) << "round " << round << ": " << r.ec.message();
      ASSERT_EQ(r.text, p3::passing_to_json_text(numbered(n)));
    }
    ASSERT_TRUE(std::chrono::steady_clock::now() < give_up) << "only " << round << " rounds of " << kRounds;
  }
}

// A burst that keeps the passing channel full (the sender is held back by the server's
// reading, as a decoder is) must not keep the clients from being served meanwhile.
TEST_F(WsServerTest, ClientsAreServedWhileTheChannelNeverEmpties) {
  logs::Capture cap("debug");
  start();
  auto a = connect();
  auto b = connect();
  std::atomic<bool> feeding{true};
  common::CancellationToken feeder_stop;
  std::thread feeder([&] {
    for (std::uint64_t n = 0; feeding; ++n) {
      if (!sender_.send_blocking(numbered(n), feeder_stop)) return;
    }
  });
  for (Client* c : {a.get(), b.get()}) {
    auto first = c->read();
    ASSERT_FALSE(first.ec) << first.ec.message();
    const auto start_at = ws_test_passing_number(first.text);
    for (std::uint64_t i = 1; i < 2000; ++i) {
      const auto r = c->read();
      ASSERT_FALSE(r.ec) << "after " << i << " passings: " << r.ec.message();
      ASSERT_EQ(r.text, p3::passing_to_json_text(numbered(start_at + i)));
    }
  }
  feeding = false;
  feeder_stop.cancel();
  feeder.join();
  EXPECT_FALSE(cap.contains("fell behind", "ws"));
}

class WsServerSmallChannelTest : public WsServerTest {
 public:
  WsServerSmallChannelTest() : WsServerTest(4) {}
};

TEST_F(WsServerSmallChannelTest, ClientTooFarBehindIsClosedWithoutDisconnected) {
  logs::Capture cap("debug");
  start();
  auto a = connect();
  auto pace = connect();  // reads each passing before the next is sent, so the server keeps up
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    send(bulky(i));
    ASSERT_EQ(pace->read().text, p3::passing_to_json_text(bulky(i)));
  }
  int got = 0;
  Client::Read r;
  for (;;) {
    r = a->read();
    if (r.ec) break;
    EXPECT_NE(r.text, "Disconnected");
    ++got;
  }
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(got, kCount);
  const auto behind = cap.find("Websocket client 127.0.0.1:", "ws");
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0].level, logs::Level::Warn);
  EXPECT_NE(behind[0].message.find("fell behind"), std::string::npos);
  EXPECT_TRUE(cap.contains("WS clinet Close", "ws"));
}

// A client that stops reading while its write is blocked is closed alone, even though it
// never comes back to take its next passing; the others, and clients that connect later,
// are served as before.
TEST_F(WsServerSmallChannelTest, StalledClientIsClosedAloneAndTheOthersGoOn) {
  logs::Capture cap("debug");
  start();
  auto stalled = connect();  // never reads
  auto reader = connect();
  std::uint64_t n = 0;
  // Enough bulky passings to fill the stalled client's socket buffers and then its queue.
  ASSERT_TRUE(eventually([&] {
    send(bulky(n));
    EXPECT_EQ(reader->read().text, p3::passing_to_json_text(bulky(n)));
    ++n;
    return cap.contains("fell behind", "ws");
  }));
  const auto behind = cap.find("Websocket client 127.0.0.1:", "ws");
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_NE(behind[0].message.find("more than 4 passings waiting"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return cap.contains("WS clinet Close", "ws"); }));
  // Its connection really ends: reading what was queued, then the end of the stream.
  Client::Read r;
  do {
    r = stalled->read();
  } while (!r.ec);
  EXPECT_FALSE(r.timed_out);

  auto later = connect();
  send(numbered(1000));
  EXPECT_EQ(reader->read().text, p3::passing_to_json_text(numbered(1000)));
  EXPECT_EQ(later->read().text, p3::passing_to_json_text(numbered(1000)));
}

}  // namespace
