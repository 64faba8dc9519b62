/*
 * Runs ws::udp_broadcast_loop against real UDP sockets and checks the datagrams, the log records
 * and the result it ends with. Passings enter through a broadcast channel, the loop runs as a
 * coroutine on a second thread, and the test thread receives what it sends through Peer. The token
 * and the closing of the channel together decide the ending: cancelled first gives no text, closed
 * without cancellation gives "channel closed".
 */
#include "ws/udp_broadcast.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "port/tests/netns.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// An upper limit, not a delay: a wait ends as soon as its datagram or result is there.
constexpr auto kUdpWait = 10s;

// Holds what a datagram is made of: valid(1) goes out as "1;12:34:56.789;0A87E5;", without the
// date.
p3::Passing valid(std::uint32_t transponder) {
  p3::Passing p;
  p.transponder = transponder;
  p.rtc_time = "2024-05-01 12:34:56.789";
  p.decoder_id = "0A87E5";
  return p;
}

// Runs the loop on a thread of its own; the test thread plays the network peer.
class UdpLoopTest : public ::testing::Test {
 protected:
  explicit UdpLoopTest(std::size_t capacity = 64000)
      : channel_(common::broadcast_channel<p3::Passing>(capacity)) {}

  // Also runs when a failed ASSERT left the test early. The channel has to be closed before the
  // join, since the thread ends only when the loop does, and destroying a joinable std::thread
  // would terminate the program.
  void TearDown() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  // The stop as the run makes it: the token is cancelled, the decoder task sends the rest
  // of its last read, then the channel is closed.
  void stop(const std::vector<p3::Passing>& last_read = {}) {
    token_.cancel();
    for (const auto& p : last_read) channel_.first.send(p);
    channel_.first.close();
  }

  template <class Destination>
  void start(Destination destination) {
    // The promise is shared with the completion handler, so it lives until the loop has ended.
    auto done = std::make_shared<std::promise<common::TaskResult>>();
    done_ = done->get_future();
    // The subscription is made here, on the test thread, so passings sent right after start() are
    // not missed.
    asio::co_spawn(ioc_,
                   ws::udp_broadcast_loop(destination, channel_.first.subscribe(), token_),
                   [done](std::exception_ptr e, common::TaskResult r) {
                     if (e) {
                       // Hands an exception over to result(), which throws it again on the test
                       // thread.
                       done->set_exception(e);
                     } else {
                       done->set_value(std::move(r));
                     }
                   });
    // Started after co_spawn: run() returns at once when the io_context has no work.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // A future gives its value once, so a test may call this only once.
  common::TaskResult result() {
    EXPECT_EQ(done_.wait_for(kUdpWait), std::future_status::ready);
    return done_.get();
  }

  asio::io_context ioc_;
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel_;
  common::CancellationToken token_;
  std::future<common::TaskResult> done_;
  std::thread thread_;
};

// A datagram receiver on loopback whose every wait is bounded.
class Peer {
 public:
  // Port 0 lets the system pick a free port, which endpoint() then tells. The socket is bound from
  // here on, so datagrams that arrive before receive() wait in its buffer.
  explicit Peer(const char* address = "127.0.0.1", std::uint16_t port = 0)
      : socket_(ioc_, udp::endpoint(asio::ip::make_address(address), port)) {}
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  // Gives the next datagram, or nullopt when the limit passes first.
  std::optional<std::string> receive(std::chrono::milliseconds limit = kUdpWait) {
    std::string data(2048, '\0');
    std::optional<std::string> got;
    socket_.async_receive(asio::buffer(data), [&](boost::system::error_code ec, std::size_t n) {
      if (!ec) got = data.substr(0, n);
    });
    // The previous receive() left the io_context stopped for want of work; without a restart
    // run_for would return immediately.
    ioc_.restart();
    ioc_.run_for(limit);
    // Not stopped means the time ran out with the receive still pending. Its handler refers to the
    // locals data and got, so it is cancelled and run to its end before they go.
    if (!ioc_.stopped()) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
    }
    return got;
  }

 private:
  asio::io_context ioc_;
  udp::socket socket_;
};

// A passing without a time does not end the loop or vanish: it goes out as "passing error" in its
// place between the other two.
TEST_F(UdpLoopTest, OneDatagramPerPassingInOrder) {
  logs::Capture cap("debug");
  Peer peer;
  start(peer.endpoint());
  p3::Passing no_time = valid(3);
  no_time.rtc_time.reset();
  channel_.first.send(valid(1));
  channel_.first.send(no_time);
  channel_.first.send(valid(2));
  EXPECT_EQ(peer.receive(), "1;12:34:56.789;0A87E5;");
  EXPECT_EQ(peer.receive(), "passing error");
  EXPECT_EQ(peer.receive(), "2;12:34:56.789;0A87E5;");
  stop();
  EXPECT_EQ(result(), std::nullopt);
  EXPECT_TRUE(cap.contains("Starting UDP loop", "ws::udp_broadcast"));
  EXPECT_TRUE(cap.contains("UDP connected", "ws::udp_broadcast"));
  EXPECT_TRUE(cap.contains("Sending to UDP: 1;12:34:56.789;0A87E5;", "ws::udp_broadcast"));
  EXPECT_TRUE(cap.contains("Sending to UDP: passing error", "ws::udp_broadcast"));
  EXPECT_TRUE(cap.contains("Invalid Passing received for UDP broadcaster", "ws::udp_broadcast"));
}

// What the decoder still sends after the cancellation goes out before the loop ends.
TEST_F(UdpLoopTest, StopSendsWhatArrivesUntilTheChannelClosesThenEnds) {
  Peer peer;
  start(peer.endpoint());
  std::this_thread::sleep_for(50ms);  // idle at the cancellation (or not: both must hold)
  stop({valid(7), valid(8)});
  EXPECT_EQ(peer.receive(), "7;12:34:56.789;0A87E5;");
  EXPECT_EQ(peer.receive(), "8;12:34:56.789;0A87E5;");
  EXPECT_EQ(result(), std::nullopt);
}

TEST_F(UdpLoopTest, ClosedChannelEndsWithItsText) {
  Peer peer;
  auto rx = channel_.first.subscribe();
  auto done = std::make_shared<std::promise<common::TaskResult>>();
  done_ = done->get_future();
  asio::co_spawn(ioc_, ws::udp_broadcast_loop(peer.endpoint(), std::move(rx), token_),
                 [done](std::exception_ptr, common::TaskResult r) { done->set_value(r); });
  // The thread starts only after this, so the loop meets a channel that is already closed.
  channel_ = common::broadcast_channel<p3::Passing>(1);  // the last sender of the old one goes
  thread_ = std::thread([this] { ioc_.run(); });
  EXPECT_EQ(result(), "channel closed");
  // The loop reports the ending through its result and leaves the token alone.
  EXPECT_FALSE(token_.is_cancelled());
}

class UdpLoopSmallChannelTest : public UdpLoopTest {
 public:
  UdpLoopSmallChannelTest() : UdpLoopTest(2) {}
};

TEST_F(UdpLoopSmallChannelTest, SkipsWhatItMissedWithOneWarningAndGoesOn) {
  logs::Capture cap;
  Peer peer;
  auto rx = channel_.first.subscribe();
  // All five are sent before the loop runs. The channel holds two, so 0, 1 and 2 are lost and the
  // loop begins with 3: one warning for 3 skipped passings.
  for (std::uint32_t i = 0; i < 5; ++i) channel_.first.send(valid(i));
  auto done = std::make_shared<std::promise<common::TaskResult>>();
  done_ = done->get_future();
  asio::co_spawn(ioc_, ws::udp_broadcast_loop(peer.endpoint(), std::move(rx), token_),
                 [done](std::exception_ptr, common::TaskResult r) { done->set_value(r); });
  thread_ = std::thread([this] { ioc_.run(); });
  EXPECT_EQ(peer.receive(), "3;12:34:56.789;0A87E5;");
  EXPECT_EQ(peer.receive(), "4;12:34:56.789;0A87E5;");
  const auto skipped = cap.find("UDP broadcast fell behind, 3 passings skipped", "ws::udp_broadcast");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, logs::Level::Warn);
  channel_.first.send(valid(9));
  EXPECT_EQ(peer.receive(), "9;12:34:56.789;0A87E5;");
  stop();
  EXPECT_EQ(result(), std::nullopt);
}

// The real destination, 255.255.255.255, only inside a private network namespace.
TEST(UdpBroadcastNamespace, ReachesTheLimitedBroadcastAddress) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(16);
  common::CancellationToken token;
  asio::io_context ioc;
  Peer peer("0.0.0.0", 0);
  const std::uint16_t port = peer.endpoint().port();
  std::promise<common::TaskResult> done;
  // Passing a port instead of an endpoint selects the broadcast address.
  asio::co_spawn(ioc, ws::udp_broadcast_loop(port, tx.subscribe(), token),
                 [&](std::exception_ptr, common::TaskResult r) { done.set_value(r); });
  std::thread runner([&] { ioc.run(); });
  tx.send(valid(42));
  EXPECT_EQ(peer.receive(), "42;12:34:56.789;0A87E5;");
  token.cancel();
  tx.close();
  // The handler and the thread refer to locals of this test, so the thread has to end before they
  // do.
  runner.join();
  EXPECT_EQ(done.get_future().get(), std::nullopt);
}

}  // namespace
