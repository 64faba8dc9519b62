/*
 * Drives the serial decoder loop from the device side of a pseudo-terminal and checks what comes
 * out: passings on a broadcast channel, replies on the line, log records and the loop's result.
 * The loop runs on a thread of its own, so start() waits for a log record before a test writes.
 * Two tests do without the terminal: one calls the noise dropping on byte vectors, the other opens
 * a missing port.
 */
#include "port/port_serial.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "p3/lib.hpp"
#include "port/tests/loop_runner.hpp"
#include "port/tests/p3_test_frames.hpp"
#include "port/tests/pty_pair.hpp"
#include "port/tests/wait_log.hpp"
#include "common/testing/os_errors.hpp"

namespace {

using namespace std::chrono_literals;
using port::testing::join;
using port::testing::passing_frame;

using port::testing::p3_parser;

class SerialLoop : public ::testing::Test {
 protected:
  SerialLoop() : channel_(common::broadcast_channel<p3::Passing>(64)) {}
  void SetUp() override { NORVOC_SKIP_WITHOUT_PTY(); }

  void start(std::vector<std::vector<std::uint8_t>> initial = {}) {
    runner_.start(port::serial_decoder_loop(pty_.slave_name(), std::move(initial), channel_.first, token_, p3_parser()));
    // The loop has opened the line once it logged so.
    ASSERT_TRUE(port::testing::wait_for_record(cap_, "Initial message sent", "port::port_serial"));
  }

  std::optional<std::uint64_t> next_passing_number(std::chrono::milliseconds within = 5s) {
    auto r = channel_.second.recv_for(within);
    if (!r.value) return std::nullopt;
    return r.value->passing_number;
  }

  logs::Capture cap_{"debug"};
  port::testing::PtyPair pty_;
  common::CancellationToken token_;
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel_;
  // Declared last, so destroyed first: its destructor cancels the token and joins the thread while
  // the channel, terminal and log capture still exist.
  port::testing::LoopRunner runner_{token_};
};

TEST_F(SerialLoop, FrameWithAPauseInTheMiddleArrivesWhole) {
  start();
  const auto bytes = join({passing_frame(1, 11), passing_frame(2, 12)});
  // Nine bytes end inside the first frame, and the pauses let the loop read each piece by itself,
  // so it has to keep an unfinished frame between reads.
  pty_.write({bytes.begin(), bytes.begin() + 9});
  std::this_thread::sleep_for(300ms);
  pty_.write({bytes.begin() + 9, bytes.begin() + 40});
  std::this_thread::sleep_for(300ms);
  pty_.write({bytes.begin() + 40, bytes.end()});
  EXPECT_EQ(next_passing_number(), 1u);
  EXPECT_EQ(next_passing_number(), 2u);
}

TEST_F(SerialLoop, RepliesAreWrittenBackToTheLine) {
  start();
  // The passing shares a write with the request, so answering must not lose the records behind it.
  pty_.write(join({port::testing::version_request(), passing_frame(3, 13)}));
  const auto reply = p3::version_reply_frame(std::nullopt);
  EXPECT_EQ(pty_.read(reply.size(), 5s), reply);
  EXPECT_EQ(next_passing_number(), 3u);
}

TEST_F(SerialLoop, NoiseWithoutEndByteIsDroppedWithAWarning) {
  start();
  pty_.write(std::vector<std::uint8_t>(port::kSerialAccumulationCap + 100, 0x55));
  EXPECT_TRUE(port::testing::wait_for_record(cap_, "No end of record in", "port::port_serial"));
  pty_.write(passing_frame(4, 14));  // the line still works afterwards
  EXPECT_EQ(next_passing_number(), 4u);
}

TEST_F(SerialLoop, BytesReadCountsTheBytesOfThisRead) {
  start();
  const auto frame = passing_frame(5, 15);
  pty_.write({frame.begin(), frame.begin() + 5});
  std::this_thread::sleep_for(300ms);
  pty_.write({frame.begin() + 5, frame.end()});
  EXPECT_EQ(next_passing_number(), 5u);
  // The second read brings frame.size() - 5 bytes. The whole frame's size in the log would mean
  // that the 5 bytes kept from the first read were counted again.
  EXPECT_TRUE(cap_.contains(fmt::format("Bytes read {}", frame.size() - 5), "port::port_serial"));
  EXPECT_FALSE(cap_.contains(fmt::format("Bytes read {}", frame.size()), "port::port_serial"));
}

TEST(SerialNoise, OverTheCapOnlyAFrameBegunAfterTheNoiseIsKept) {
  constexpr auto kCap = port::kSerialAccumulationCap;
  const std::vector<std::uint8_t> head = {0x8E, 0x02, 0x33, 0x00};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> noise_before;  // then `head` when with_head, then noise_after
    bool with_head;
    std::size_t noise_after;
    std::size_t kept;  // bytes left, taken from the end
  };
  // With C for the cap: the first case is C - 4 + 4 = C bytes, still within it. The second is C +
  // 4, so only the 4 bytes of `head` stay. In the third every noise byte is a start byte, yet only
  // the last start counts, leaving 4 + 2 = 6. In the last, C + 4 bytes follow from the start
  // itself, so keeping them would exceed the cap and nothing stays.
  const std::vector<Case> cases = {
      {"within the cap nothing is dropped", std::vector<std::uint8_t>(kCap - 4, 0x55), true, 0, kCap},
      {"noise then a frame start", std::vector<std::uint8_t>(kCap, 0x55), true, 0, head.size()},
      {"the last of several starts", std::vector<std::uint8_t>(kCap, 0x8E), true, 2, head.size() + 2},
      {"noise without a start byte", std::vector<std::uint8_t>(kCap + 1, 0x55), false, 0, 0},
      {"a start followed by more than the cap", {}, true, kCap, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pending = c.noise_before;
    if (c.with_head) pending.insert(pending.end(), head.begin(), head.end());
    pending.insert(pending.end(), c.noise_after, 0x55);
    const auto before = pending;
    const auto dropped = port::drop_serial_noise(pending);
    EXPECT_EQ(pending.size(), c.kept) << c.name;
    EXPECT_EQ(dropped, before.size() - c.kept) << c.name;
    // Compares with the tail of the copy: the bytes left must be the newest ones, unchanged, not
    // merely the right number.
    EXPECT_TRUE(std::equal(pending.begin(), pending.end(), before.end() - static_cast<std::ptrdiff_t>(c.kept)))
        << c.name;
  }
}

TEST_F(SerialLoop, CancelOnASilentLineEndsPromptly) {
  start();
  token_.cancel();
  const auto result = runner_.wait(2s);
  ASSERT_TRUE(result.has_value());
  // The outer optional says that the loop ended; the inner one holds its error text, and nullopt
  // there means an end without error.
  EXPECT_EQ(*result, std::nullopt);
}

TEST_F(SerialLoop, TheDeviceVanishingEndsTheLoopWithItsError) {
  start();
  // The test's own slave handle goes first; closing the master then hangs up the line the loop
  // still has open.
  pty_.close_slave();
  pty_.close_master();
  const auto result = runner_.wait(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->rfind("Interrupted ", 0), 0u) << **result;
}

TEST(SerialLoopOpen, MissingPortEndsTheLoop) {
  common::CancellationToken token;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(8);
  port::testing::LoopRunner runner(token);
  const std::string name = port::testing::kMissingSerialPort;
  runner.start(port::serial_decoder_loop(name, {}, tx, token, p3_parser()));
  const auto result = runner.wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(norvoc_testing::display_os_error_is(result->value_or(""), "Serial port init error: " + name + ": ",
                                                  norvoc_testing::kFileNotFound));
}

}  // namespace
