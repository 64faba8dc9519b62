/*
 * Checks that the serial loop writes its initial messages in order, about a second apart, and
 * still handles input afterwards. The test reads them at the device end of a pseudo-terminal,
 * times the gap and then sends one passing for the loop to parse.
 */
#include <gtest/gtest.h>

#include <memory>

#include "logs/log.hpp"
#include "p3/lib.hpp"
#include "port/port_serial.hpp"
#include "port/tests/loop_runner.hpp"
#include "port/tests/p3_test_frames.hpp"
#include "port/tests/pty_pair.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SerialLoopInitialMessages, WrittenInOrderOneSecondApartBeforeReading) {
  NORVOC_SKIP_WITHOUT_PTY();
  logs::Capture cap("debug");
  port::testing::PtyPair pty;
  common::CancellationToken token;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(8);
  port::testing::LoopRunner runner(token);
  auto parser = [stream = std::make_shared<p3::P3Stream>()](std::vector<std::uint8_t> bytes) {
    return p3::process_p3_stream(*stream, bytes);
  };
  const std::vector<std::uint8_t> first = {0x8E, 0x02, 0x33};
  const std::vector<std::uint8_t> second = {0x10, 0x20};
  runner.start(port::serial_decoder_loop(pty.slave_name(), {first, second}, tx, token, parser));
  EXPECT_EQ(pty.read(3, 5s), first);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(pty.read(2, 5s), second);
  // The clock starts when the first message has been read, a little after it was written, so the
  // bound is 900 ms and not a full second.
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 900ms);
  pty.write(port::testing::passing_frame(8, 18));
  auto got = rx.recv_for(5s);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->passing_number, 8u);
  EXPECT_TRUE(cap.contains("Initial message sent", "port::port_serial"));
}

}  // namespace
