/*
 * Drives the TCP decoder loop from the decoder's end of a loopback connection and checks passings,
 * replies, log lines and the loop's result. The fixture listens first, then starts the loop on
 * another thread and accepts its connection, so a test goes on from start() with the connection
 * up. Two broadcast channels link test and loop: one carries parsed passings out, the other
 * carries requests in. The last test connects to a port whose listener has closed.
 */
#include "port/port_tcp.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "logs/log.hpp"
#include "p3/lib.hpp"
#include "port/tests/fake_decoder.hpp"
#include "port/tests/loop_runner.hpp"
#include "port/tests/p3_test_frames.hpp"
#include "port/tests/wait_log.hpp"
#include "common/testing/os_errors.hpp"

namespace {

using namespace std::chrono_literals;
using port::testing::FakeDecoder;
using port::testing::join;
using port::testing::passing_frame;
using port::testing::wait_for_record;

using port::testing::p3_parser;

class TcpLoop : public ::testing::Test {
 protected:
  TcpLoop()
      : passing_channel_(common::broadcast_channel<p3::Passing>(64)),
        request_channel_(common::broadcast_channel<common::DecoderRequest>(64)) {}

  void start(std::vector<std::vector<std::uint8_t>> initial = {}) {
    // The listener has been open since decoder_ was built, so the loop may connect before accept()
    // is called; the connection waits in the listen queue.
    runner_.start(port::tcp_decoder_loop("127.0.0.1", decoder_.port(), 2000, std::move(initial),
                                         passing_channel_.first, request_channel_.first, token_, p3_parser()));
    ASSERT_TRUE(decoder_.accept());
  }

  std::optional<std::uint64_t> next_passing_number(std::chrono::milliseconds within = 5s) {
    auto r = passing_channel_.second.recv_for(within);
    if (!r.value) return std::nullopt;
    return r.value->passing_number;
  }

  logs::Capture cap_{"debug"};
  FakeDecoder decoder_;
  common::CancellationToken token_;
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> passing_channel_;
  std::pair<common::Sender<common::DecoderRequest>, common::Receiver<common::DecoderRequest>> request_channel_;
  port::testing::LoopRunner runner_{token_};  // last: stopped first
};

TEST_F(TcpLoop, InitialMessagesArriveInOrderAndPaced) {
  const std::vector<std::uint8_t> first = {142, 2, 51};
  const std::vector<std::uint8_t> second = {1, 2, 3, 4};
  start({first, second});
  EXPECT_EQ(decoder_.read(3), first);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(decoder_.read(4), second);
  // Paced 100 ms apart by the sender; the first message's own delivery delay and a coarse
  // timer (Wine) take a little off what the reader sees. Unpaced, the gap would be ~0.
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 50ms);
  EXPECT_TRUE(cap_.contains("Sending initial message to socket", "port::port_tcp"));
  EXPECT_TRUE(cap_.contains("<<< [142, 2, 51]", "port::port_tcp"));
  // Waited for, since having the bytes here doesn't prove that the loop's thread has logged them
  // yet.
  EXPECT_TRUE(wait_for_record(cap_, "<<< [1, 2, 3, 4]", "port::port_tcp"));
}

TEST_F(TcpLoop, NoInitialMessagesWritesAndLogsNothing) {
  start();
  EXPECT_TRUE(decoder_.read(1, 300ms).empty());
  EXPECT_FALSE(cap_.contains("Sending initial message to socket"));
}

TEST_F(TcpLoop, RequestsInOneWriteAreAnsweredInOrder) {
  start();
  decoder_.write(join({port::testing::version_request(), port::testing::time_request()}));
  const auto frames = decoder_.read_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], p3::version_reply_frame(std::nullopt));
  // The record type alone is enough to show that the second reply belongs to the second request.
  EXPECT_EQ(p3::parse_frame(frames[1], false).tor, p3::kTorTime);
}

TEST_F(TcpLoop, PassingsSplitAcrossWritesArriveWholeAndInOrder) {
  start();
  const auto bytes = join({passing_frame(1, 101), passing_frame(2, 102), passing_frame(3, 103)});
  // Cut inside the second frame, and again inside the third.
  decoder_.write({bytes.begin(), bytes.begin() + 30});
  std::this_thread::sleep_for(50ms);
  // This piece completes the first two frames and holds all but the last five bytes of the third,
  // so a single read can bring whole frames and a remainder to keep.
  decoder_.write({bytes.begin() + 30, bytes.end() - 5});
  std::this_thread::sleep_for(50ms);
  decoder_.write({bytes.end() - 5, bytes.end()});
  EXPECT_EQ(next_passing_number(), 1u);
  EXPECT_EQ(next_passing_number(), 2u);
  EXPECT_EQ(next_passing_number(), 3u);
}

TEST_F(TcpLoop, CancelWhileTheDecoderIsSilentEndsTheLoopPromptly) {
  start();
  std::this_thread::sleep_for(100ms);
  // The decoder has sent nothing, so the cancel has to end a wait for data that would otherwise go
  // on.
  token_.cancel();
  const auto result = runner_.wait(2s);
  ASSERT_TRUE(result.has_value()) << "the loop still waits on a silent decoder";
  EXPECT_EQ(*result, std::nullopt);
}

TEST_F(TcpLoop, RequestDataIsWrittenAfterTheNextRead) {
  start();
  std::this_thread::sleep_for(100ms);  // the loop has subscribed once the connection is up
  ASSERT_TRUE(request_channel_.first.send(common::DecoderRequest{"127.0.0.1:9", {7, 8, 9}}));
  EXPECT_TRUE(decoder_.read(1, 200ms).empty());  // nothing before the decoder's next data
  // Data from the decoder lets the loop get to the waiting request; the passing in that data must
  // still be delivered as well.
  decoder_.write(passing_frame(5, 105));
  EXPECT_EQ(decoder_.read(3), (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(next_passing_number(), 5u);
  EXPECT_TRUE(wait_for_record(cap_, "<<< Message sent to decoder size 3", "port::port_tcp"));
}

TEST_F(TcpLoop, RequestForAllEndsTheLoopWithSuccess) {
  start();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(request_channel_.first.send(common::DecoderRequest{"ALL", {}}));
  // As with request data, the decoder writes after the request was sent. Its passing has to reach
  // the channel even though the loop then ends.
  decoder_.write(passing_frame(6, 106));
  const auto result = runner_.wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(next_passing_number(), 6u);
  EXPECT_TRUE(wait_for_record(cap_, "Disconnecting request from UI", "port::port_tcp"));
}

// The receiver is moved into a variable of an inner scope and destroyed at its closing brace.
// Sending passing 7 then finds no receiver, and the loop ends with that error.
TEST_F(TcpLoop, PassingWithoutReceiversEndsTheLoop) {
  start();
  { auto drop = std::move(passing_channel_.second); }
  decoder_.write(passing_frame(7, 107));
  const auto result = runner_.wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "Can't send to logger_channel_tx channel closed");
}

TEST(ConnectTcp, RefusedConnectionGivesTheDetailedError) {
  FakeDecoder decoder;
  // Read while the listener is open, since a closed acceptor has no local endpoint to ask.
  const auto port = decoder.port();
  decoder.stop_listening();
  common::CancellationToken token;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(8);
  auto [req_tx, req_rx] = common::broadcast_channel<common::DecoderRequest>(8);
  // Declared after the token and the channels, so its destructor joins the thread before they are
  // destroyed.
  port::testing::LoopRunner runner(token);
  runner.start(port::tcp_decoder_loop("127.0.0.1", port, 2000, {}, tx, req_tx, token, p3_parser()));
  const auto result = runner.wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(norvoc_testing::detailed_os_error_is(result->value_or(""), "Error connecting decoder: TCP: ConnectionRefused (os error ",
                                                   norvoc_testing::kConnectionRefused));
}

}  // namespace
