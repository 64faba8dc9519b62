/*
 * Drives the client side of the simulator over real loopback connections and the hub's queues
 * directly. In the connection tests a background thread runs the accept coroutine, the test
 * publishes through the hub or writes to a socket, and the bytes read back and the captured log
 * records are the evidence. Since the work happens on another thread, these tests wait for a
 * client count or a record before the next step. The queue tests run no event loop and empty the
 * queues by hand.
 */
#include "sim/clients.hpp"

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "sim/client_hub.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Polls every 5 ms until the predicate holds. The last call after the deadline gives a condition
// that came true during the final sleep one more chance.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

sim::Message msg(std::string text) {
  return sim::make_message(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Runs a listener and its clients on a thread of its own. The test's own sockets belong to
// client_io, which is never run, because they use blocking calls only.
struct ClientsTest : ::testing::Test {
  asio::io_context io;
  sim::ClientHub hub{65536};
  std::uint16_t port = 0;
  std::thread runner;

  // The coroutine is spawned before the thread starts, so io.run() finds work and doesn't return
  // at once. A failed ASSERT leaves only this function, not the calling test.
  void start(sim::ClientStyle style) {
    // Port 0 lets the system pick a free port, which connect() then uses.
    auto listener = sim::open_listener(io.get_executor(), 0);
    ASSERT_TRUE(listener.ok()) << listener.error();
    port = listener->local_endpoint().port();
    asio::co_spawn(io, sim::accept_clients(std::move(*listener), hub, std::move(style)),
                   asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  // The thread is stopped and joined before the queues are closed, so no coroutine runs while
  // close_all works. Destroying a thread that is still joinable would end the program.
  ~ClientsTest() override {
    io.stop();
    if (runner.joinable()) runner.join();
    hub.close_all();
  }
  tcp::socket connect() {
    asio::io_context::executor_type ex = client_io.get_executor();
    tcp::socket s(ex);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return s;
  }
  // Blocks until n bytes have arrived, however TCP splits them. A shorter stream makes asio::read
  // throw, which fails the test.
  std::string read_exactly(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    asio::read(s, asio::buffer(out));
    return out;
  }
  asio::io_context client_io;
};

TEST_F(ClientsTest, EveryClientGetsEveryMessageInOrder) {
  start({false, {}});
  auto a = connect();
  auto b = connect();
  // Publishing waits for both subscriptions, because a client gets only what is published after it
  // joined.
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 2; }));
  std::string expected;
  // With the 6 empty ones this makes 3006 messages, well under the queue limit of 65536, so
  // neither client can be cut off for lagging.
  for (int i = 0; i < 3000; ++i) {
    const auto line = "1;" + std::to_string(i) + ";\r\n";
    expected += line;
    hub.publish(msg(line));
    if (i % 500 == 0) hub.publish(msg(""));  // empty messages are never sent
  }
  EXPECT_EQ(read_exactly(a, expected.size()), expected);
  EXPECT_EQ(read_exactly(b, expected.size()), expected);
}

TEST_F(ClientsTest, LateClientSeesOnlyLaterMessages) {
  start({false, {}});
  auto a = connect();
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 1; }));
  hub.publish(msg("first\n"));
  EXPECT_EQ(read_exactly(a, 6), "first\n");
  auto b = connect();
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 2; }));
  hub.publish(msg("second\n"));
  EXPECT_EQ(read_exactly(a, 7), "second\n");
  EXPECT_EQ(read_exactly(b, 7), "second\n");
}

TEST_F(ClientsTest, AnswersGoToEveryClientAndEmptyAnswersNowhere) {
  logs::Capture cap("debug");
  sim::ClientStyle style;
  style.hex_dump = true;
  // Only input that starts with '?' gets an answer, the three bytes 8E 02 21. Other input gives an
  // empty vector, which is logged but not sent.
  style.answerer = [] {
    return sim::Answerer([](std::span<const std::uint8_t> in) {
      std::vector<std::uint8_t> out;
      if (!in.empty() && in[0] == '?') out = {0x8E, 0x02, '!'};
      return out;
    });
  };
  start(std::move(style));
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 2; }));
  asio::write(a, asio::buffer(std::string("no answer")));
  // Waiting for the empty answer keeps the two writes apart. Read together they would start with
  // 'n', and the '?' would get no answer.
  ASSERT_TRUE(eventually([&] { return cap.contains("<<< []"); }));
  asio::write(a, asio::buffer(std::string("?")));
  EXPECT_EQ(read_exactly(a, 3), "\x8E\x02!");
  EXPECT_EQ(read_exactly(b, 3), "\x8E\x02!");
  EXPECT_TRUE(eventually([&] { return cap.contains(">>> 8e0221", "norvoc_sim"); }));
  EXPECT_TRUE(cap.contains("<<< [8E, 02, 21]", "norvoc_sim"));
  EXPECT_TRUE(cap.contains("Received bytes size 9", "norvoc_sim"));
  EXPECT_TRUE(cap.contains("Accepted 127.0.0.1:", "norvoc_sim"));
}

TEST_F(ClientsTest, ClosedClientIsDroppedAndOthersGoOn) {
  logs::Capture cap("debug");
  start({false, {}});
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 2; }));
  // Linger with a time of zero makes close() send a reset instead of an orderly end of stream.
  a.set_option(asio::socket_base::linger(true, 0));
  a.close();  // reset: the next writes to it fail
  // The first writes may still succeed before the reset is noticed, so messages go out until the
  // client count drops, at most 50 of them.
  for (int i = 0; i < 50 && hub.client_count() == 2; ++i) {
    hub.publish(msg("@\t" + std::to_string(i) + "\r\n"));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(eventually([&] { return hub.client_count() == 1; }));
  EXPECT_TRUE(eventually([&] { return cap.contains("Disconnected 127.0.0.1:"); }));
  // With hex_dump off the bytes are logged in decimal: for i = 0 the text is '@', tab, '0', CR,
  // LF, or 64, 9, 48, 13, 10.
  EXPECT_TRUE(cap.contains("[64, 9, 48, 13, 10]"));  // the text decoders' dump
  hub.publish(msg("still here\n"));
  std::string all;
  // An unknown number of the earlier messages comes first, so b is read byte by byte up to the
  // marker.
  while (all.find("still here\n") == std::string::npos) {
    char c;
    asio::read(b, asio::buffer(&c, 1));
    all += c;
  }
}

TEST(ClientHub, FullQueueCutsTheClientOff) {
  asio::io_context io;
  sim::ClientHub hub(4);
  auto slow = hub.subscribe(io.get_executor(), "10.0.0.7:5000");
  auto fast = hub.subscribe(io.get_executor(), "10.0.0.8:5000");
  int fast_got = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(hub.publish(msg("x")).empty());
    // try_receive returns false on an empty queue, so this drains the fast client after each
    // message while the slow one fills up to its limit of 4.
    while (fast->try_receive([&](boost::system::error_code, sim::Message) { ++fast_got; })) {
    }
  }
  // The fifth message doesn't fit the slow client's queue; the hub names the client it cut off.
  EXPECT_EQ(hub.publish(msg("y")), std::vector<std::string>{"10.0.0.7:5000"});
  EXPECT_EQ(hub.client_count(), 1u);
  EXPECT_FALSE(slow->is_open());
  EXPECT_TRUE(fast->is_open());
  EXPECT_EQ(fast_got, 4);
}

TEST(ClientHub, WaitingPublisherLosesNothingForASlowClient) {
  asio::io_context io;
  sim::ClientHub hub(4);
  auto slow = hub.subscribe(io.get_executor());
  std::atomic<bool> done{false};
  std::vector<std::string> got;
  std::thread reader([&] {
    // The reader stops only when the publisher is done and all 200 messages are in, so nothing
    // left in the queue is missed. Only this thread touches got until the join.
    while (!done || got.size() < 200) {
      while (slow->try_receive([&](boost::system::error_code, sim::Message m) {
        got.emplace_back(m->begin(), m->end());
      })) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // The queue holds 4 messages; with the time limit, publish waits for room instead of cutting the
  // client off.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(hub.publish(msg(std::to_string(i)), 20s).empty());
  done = true;
  reader.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_TRUE(slow->is_open());
}

// Stuck clients share one deadline per message: three of them cost one wait, not three.
TEST(ClientHub, StuckClientsShareOneDeadline) {
  asio::io_context io;
  std::atomic<std::int64_t> fake_ms{0};
  // Each look at the clock moves it on by a millisecond.
  sim::ClientHub hub(1, [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(fake_ms++)); });
  std::vector<std::shared_ptr<sim::ClientQueue>> stuck;
  for (const char* name : {"a:1", "b:2", "c:3"}) stuck.push_back(hub.subscribe(io.get_executor(), name));
  // A queue holds one message here and nobody reads, so the next publish finds all three full.
  EXPECT_TRUE(hub.publish(msg("fills every queue")).empty());
  const auto before = fake_ms.load();
  EXPECT_EQ(hub.publish(msg("waits"), 100ms), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  // The 5 ms above the deadline leave room for the looks at the clock, each of which costs one.
  EXPECT_LE(fake_ms.load() - before, 105);  // a wait of 100 ms each would take 300
}

TEST_F(ClientsTest, ClientThatStopsReadingIsClosedAfterTheWriteTimeOut) {
  logs::Capture cap("info");
  sim::ClientStyle style{false, {}};
  style.write_timeout = 300ms;
  start(std::move(style));
  auto idle = connect();
  ASSERT_TRUE(eventually([&] { return hub.client_count() == 1; }));
  // Far more than the socket buffers hold; the writer's write blocks until it times out.
  const std::string block(64 * 1024, 'x');
  std::size_t published = 0;
  // At most 400 blocks of 64 KiB, about 26 MB, are published. That is far below the queue limit of
  // 65536 messages, so only the write time-out can remove the client.
  for (int i = 0; i < 400 && hub.client_count() == 1; ++i) {
    hub.publish(msg(block));
    published += block.size();
  }
  ASSERT_TRUE(eventually([&] { return cap.contains("write not finished within 300 ms"); }));
  EXPECT_TRUE(cap.contains("Disconnected 127.0.0.1:", "norvoc_sim"));
  EXPECT_TRUE(eventually([&] { return hub.client_count() == 0; }));
  // The connection is really closed: reading what arrived ends with the end of the stream.
  std::size_t got = 0;
  boost::system::error_code ec;
  std::array<char, 65536> buf{};
  while (!ec) got += idle.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // What was still queued at the time-out is dropped, so less arrives than was published.
  EXPECT_LT(got, published);
}

// A client that resets right after connecting still has its address in the record.
TEST(Accept, ClientThatResetsAtOnceIsNamed) {
  logs::Capture cap("info");
  asio::io_context io;
  sim::ClientHub hub;
  auto listener = sim::open_listener(io.get_executor(), 0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  const auto port = listener->local_endpoint().port();
  {
    tcp::socket gone(io);
    gone.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    gone.set_option(asio::socket_base::linger(true, 0));
    gone.close();  // reset before the simulator accepts it
  }
  // Accepting starts only now, so the connection is already reset when it is taken from the
  // listener's backlog.
  asio::co_spawn(io, sim::accept_clients(std::move(*listener), hub, {false, {}}), asio::detached);
  std::thread runner([&] { io.run(); });
  EXPECT_TRUE(eventually([&] { return cap.contains("Accepted 127.0.0.1:", "norvoc_sim"); }));
  // Asking a reset socket for its peer can fail; the record must name the address all the same.
  EXPECT_FALSE(cap.contains("Accepted unknown"));
  io.stop();
  runner.join();
  hub.close_all();
}

// The same bytes in three notations: 0x8E is 8E in the bracketed hex list, 8e in the plain digits
// and 142 in the decimal list.
TEST(ClientDumps, Formats) {
  const std::vector<std::uint8_t> b = {0x8E, 0x02, 0x40, 0x09};
  EXPECT_EQ(sim::hex_list(b), "[8E, 02, 40, 09]");
  EXPECT_EQ(sim::hex_list({}), "[]");
  EXPECT_EQ(sim::hex_digits(b), "8e024009");
  EXPECT_EQ(sim::decimal_list(b), "[142, 2, 64, 9]");
}

// The first listener must stay alive through the second call, as it is what holds the port.
TEST(Listener, PortInUse) {
  asio::io_context io;
  auto first = sim::open_listener(io.get_executor(), 0);
  ASSERT_TRUE(first.ok());
  auto second = sim::open_listener(io.get_executor(), first->local_endpoint().port());
  ASSERT_FALSE(second.ok());
#ifdef _WIN32
  EXPECT_FALSE(second.error().empty());  // worded by the system (by Wine under test)
#else
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
#endif
}

}  // namespace
