#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "logs/log.hpp"
#include "p3/lib.hpp"
#include "port/port_tcp.hpp"
#include "port/tests/fake_decoder.hpp"
#include "port/tests/loop_runner.hpp"
#include "port/tests/netns.hpp"
#include "port/tests/p3_test_frames.hpp"
#include "port/tests/wait_log.hpp"

namespace {

using namespace std::chrono_literals;
using port::testing::FakeDecoder;
using port::testing::passing_frame;

using port::testing::p3_parser;

struct Channels {
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> passings =
      common::broadcast_channel<p3::Passing>(64);
  std::pair<common::Sender<common::DecoderRequest>, common::Receiver<common::DecoderRequest>> requests =
      common::broadcast_channel<common::DecoderRequest>(64);
};

// The decoder goes away and comes back: the loop reconnects about a second later, writes no
// initial message again, keeps the unfinished frame, calls the reconnect hook once and answers
// on the new connection.
void check_reconnect(bool abortive) {
  std::atomic<int> reconnects{0};  // outlives the loop
  logs::Capture cap("debug");
  FakeDecoder decoder;
  common::CancellationToken token;
  Channels ch;
  port::testing::LoopRunner runner(token);
  const std::vector<std::uint8_t> initial = {1, 2, 3};
  runner.start(port::tcp_decoder_loop("127.0.0.1", decoder.port(), 2000, {initial}, ch.passings.first,
                                      ch.requests.first, token, p3_parser(), [&reconnects] { ++reconnects; }));
  ASSERT_TRUE(decoder.accept());
  ASSERT_EQ(decoder.read(3), initial);

  const auto frame = passing_frame(9, 109);
  decoder.write({frame.begin(), frame.begin() + 12});  // half a frame, then the decoder is gone
  std::this_thread::sleep_for(100ms);
  const auto gone = std::chrono::steady_clock::now();
  if (abortive) {
    decoder.reset_client();
  } else {
    decoder.close_client();
  }

  ASSERT_TRUE(decoder.accept(5s));
  const auto back = std::chrono::steady_clock::now() - gone;
  EXPECT_GE(back, 900ms);
  EXPECT_LE(back, 3s);
  EXPECT_TRUE(cap.contains("disconnected, reconnecting...", "port::port_tcp"));
#ifndef _WIN32
  // (Under Wine the peer's reset arrives as an orderly end of the stream.)
  if (abortive) {
    EXPECT_TRUE(cap.contains("Connection lost: Connection reset by peer", "port::port_tcp"));
  }
#endif
  EXPECT_TRUE(decoder.read(1, 300ms).empty()) << "initial message written again";
  EXPECT_TRUE(port::testing::wait_for_record(cap, "Connected", "port::port_tcp"));

  decoder.write({frame.begin() + 12, frame.end()});
  auto got = ch.passings.second.recv_for(5s);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->passing_number, 9u);
  EXPECT_EQ(reconnects.load(), 1);  // called before the new connection's first read
  decoder.write(port::testing::version_request());
  const auto frames = decoder.read_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], p3::version_reply_frame(std::nullopt));
}

TEST(TcpLoopReconnect, AfterTheDecoderClosedTheConnection) { check_reconnect(false); }

TEST(TcpLoopReconnect, AfterTheDecoderResetTheConnection) { check_reconnect(true); }

TEST(TcpLoopReconnect, KeepsTryingAboutEverySecondUntilCancelled) {
  logs::Capture cap("debug");
  auto decoder = std::make_unique<FakeDecoder>();
  common::CancellationToken token;
  Channels ch;
  port::testing::LoopRunner runner(token);
  runner.start(port::tcp_decoder_loop("127.0.0.1", decoder->port(), 2000, {}, ch.passings.first,
                                      ch.requests.first, token, p3_parser()));
  ASSERT_TRUE(decoder->accept());
  decoder.reset();  // closes the connection and stops listening
  std::this_thread::sleep_for(2500ms);
  const auto warnings = cap.find("disconnected, reconnecting...", "port::port_tcp").size();
  EXPECT_GE(warnings, 2u);
  EXPECT_LE(warnings, 4u);
  token.cancel();
  const auto result = runner.wait(2s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}

TEST(ConnectTcpTimeout, UnreachableAddressTimesOut) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  // Inside the namespace 10.0.0.5 is routed over the loopback and nobody answers.
  common::CancellationToken token;
  Channels ch;
  port::testing::LoopRunner runner(token);
  const auto started = std::chrono::steady_clock::now();
  runner.start(port::tcp_decoder_loop("10.0.0.5", 5403, 500, {}, ch.passings.first, ch.requests.first, token,
                                      p3_parser()));
  const auto result = runner.wait(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "timeout while connecting to server : TCP: 10.0.0.5:5403");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
}

}  // namespace
