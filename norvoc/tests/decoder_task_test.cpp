/*
 * Runs the whole decoder task and watches it from outside, with a loopback decoder, a
 * pseudo-terminal or a missing port on one side and the passings channel, the token and the
 * captured log on the other. Decoder kind and interface name together choose the loop that runs.
 * Where a test waits for the end, it expects either an error text with the token cancelled by the
 * task, or no error after the test itself cancelled the token.
 */
#include "norvoc/decoder_task.hpp"

#include <gtest/gtest.h>

#include "common/testing/os_errors.hpp"
#include "logs/log.hpp"
#include "norvoc/time_sync.hpp"
#include "port/tests/fake_decoder.hpp"
#include "port/tests/loop_runner.hpp"
#include "port/tests/p3_test_frames.hpp"
#include "port/tests/pty_pair.hpp"

namespace {

using namespace std::chrono_literals;
using common::DecoderKind;
using port::testing::bytes_of;
using port::testing::text_of;

// Starts the task as soon as it is constructed. The member order matters: the runner comes last,
// so it is built after the token it is given and destroyed first, while the token and both
// channels still exist.
struct TaskRun {
  explicit TaskRun(DecoderKind kind, std::string interface_name, std::uint16_t port = 5403,
               std::vector<std::vector<std::uint8_t>> initial = {}) {
    norvoc::Params params;
    params.interface_name = std::move(interface_name);
    params.decoder_port = port;
    params.timeout_ms = 2000;
    runner.start(norvoc::decoder_task(kind, params, std::move(initial), passings.first, requests.first, token));
  }

  common::CancellationToken token;
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> passings =
      common::broadcast_channel<p3::Passing>(64);
  std::pair<common::Sender<common::DecoderRequest>, common::Receiver<common::DecoderRequest>> requests =
      common::broadcast_channel<common::DecoderRequest>(64);
  port::testing::LoopRunner runner{token, 4};  // a pool, as in the converter
};

TEST(DecoderTask, KindsWithoutALoopEndTheRunWithAnError) {
  struct Case {
    DecoderKind kind;
    const char* interface_name;
    const char* error;
  };
  // Vostok is in this list only because of its serial port name: with an IP address it has a loop,
  // as the last test shows.
  const Case cases[] = {
      {DecoderKind::x2, "10.0.0.5", "Unexpected decoder type"},
      {DecoderKind::rrusbbox, "COM4", "Unexpected decoder type"},
      {DecoderKind::vostok, "/dev/ttyUSB0", "Unexpected decoder type"},
  };
  for (const auto& c : cases) {
    logs::Capture cap("debug");
    TaskRun run(c.kind, c.interface_name);
    const auto result = run.runner.wait(5s);
    ASSERT_TRUE(result.has_value()) << c.error;
    EXPECT_EQ(*result, c.error);
    EXPECT_TRUE(run.token.is_cancelled()) << c.error;
    EXPECT_TRUE(cap.contains(c.error, "norvoc")) << c.error;
  }
}

TEST(DecoderTask, FailedFirstConnectionCancelsTheRun) {
  std::uint16_t port;
  {
    // Lives just long enough to yield a port number. It is gone before the task starts, so
    // connecting to that port fails.
    port::testing::FakeDecoder gone;
    port = gone.port();
  }
  TaskRun run(DecoderKind::amb, "127.0.0.1", port);
  const auto result = run.runner.wait(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  // rfind from position 0 is a prefix test; the system's own error text follows and can differ
  // between platforms.
  EXPECT_EQ((*result)->rfind("Error connecting decoder: TCP: ", 0), 0u) << **result;
  EXPECT_TRUE(run.token.is_cancelled());
}

// The kind is the same as in the AMB test over TCP, so the name alone leads to the serial loop. A
// port that doesn't exist is enough to tell: the error comes from opening a serial port, not from
// a connection.
TEST(DecoderTask, SerialPortNameOpensTheSerialLoop) {
  const std::string name = port::testing::kMissingSerialPort;
  TaskRun run(DecoderKind::amb, name);
  const auto result = run.runner.wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(norvoc_testing::display_os_error_is(result->value_or(""), "Serial port init error: " + name + ": ",
                                                  norvoc_testing::kFileNotFound));
  EXPECT_TRUE(run.token.is_cancelled());
}

// RaceResult also splits by interface name: a serial port leads to the USB box, an IP address to
// the line protocol over TCP used further down.
TEST(DecoderTask, RaceResultWithASerialPortRunsTheUsbBoxLoop) {
  const std::string name = port::testing::kMissingSerialPort;
  TaskRun run(DecoderKind::rr, name);
  const auto result = run.runner.wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(norvoc_testing::display_os_error_is(result->value_or(""), "Serial port init error: " + name + ": ",
                                                  norvoc_testing::kFileNotFound));
  EXPECT_TRUE(run.token.is_cancelled());
}

#if !defined(_WIN32)
TEST(DecoderTask, UsbBoxLoopEndsWithoutErrorWhenTheRunIsCancelled) {
  port::testing::PtyPair box;  // a box that never answers
  common::CancellationToken token;
  auto passings = common::broadcast_channel<p3::Passing>(8);
  auto requests = common::broadcast_channel<common::DecoderRequest>(8);
  norvoc::Params params;
  params.interface_name = box.slave_name();
  port::testing::LoopRunner runner{token, 4};
  runner.start(norvoc::decoder_task(DecoderKind::rr, params, {}, passings.first, requests.first, token));
  // Read before cancelling: these 11 bytes show that the loop has opened the port and sent its
  // question, so the cancel meets a loop waiting for the answer and not one still starting.
  EXPECT_EQ(box.read(11, 5s), std::vector<std::uint8_t>({'I', 'N', 'F', 'O', 'G', 'E', 'T', ';', '0', '1', '\n'}));
  token.cancel();  // the box loop's thread is waiting for the answer now
  const auto result = runner.wait(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}
#endif

TEST(DecoderTask, AmbOverTcpSendsPassingsAndEndsWhenTheTokenIsCancelled) {
  logs::Capture cap("debug");
  port::testing::FakeDecoder decoder;
  const std::vector<std::uint8_t> initial = {142, 2, 51};
  TaskRun run(DecoderKind::amb, "127.0.0.1", decoder.port(), {initial});
  ASSERT_TRUE(decoder.accept());
  // The initial commands must come out first and byte for byte. Reading them also clears the way
  // before the passing is written.
  EXPECT_EQ(decoder.read(3), initial);
  decoder.write(port::testing::passing_frame(41, 4100));
  auto got = run.passings.second.recv_for(5s);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->passing_number, 41u);
  EXPECT_EQ(got.value->transponder, 4100u);
  EXPECT_EQ(got.value->decoder_id, "0A87E5");

  // Cancels through a copy of the token, and the task must notice it all the same.
  common::CancellationToken(run.token).cancel();  // another task ends the run; the decoder is silent
  // The silent decoder sends nothing that could wake the task, so the cancellation alone has to
  // end it within this limit.
  const auto result = run.runner.wait(2s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}

// The set-up commands the RaceResult converter writes on every connection.
const std::string kRrSetUp = "SETPROTOCOL;2.0\r\nGETMODE\r\nGETTIME\r\nGETSTATUS\r\nSETPUSHPASSINGS;1;0\r\n";

// A RaceResult decoder on loopback, and the decoder task given the converter's set-up for it,
// logging at debug level.
struct RrOverTcp {
  // The order of these members counts: the capture is in place before the task can log, and the
  // decoder exists before run asks for its port. On the way out run goes first, while the other
  // two are still there.
  logs::Capture cap{"debug"};
  port::testing::FakeDecoder decoder;
  TaskRun run{DecoderKind::rr, "127.0.0.1", decoder.port(),
              norvoc::initial_decoder_commands(DecoderKind::rr, false, false, "127.0.0.1", false, false,
                                               std::nullopt)};
};

TEST(DecoderTask, RaceResultOverTcpWritesTheSetUpAndReadsLinesCutAcrossWrites) {
  RrOverTcp rr;
  auto& [cap, decoder, run] = rr;
  ASSERT_TRUE(decoder.accept());
  EXPECT_EQ(decoder.read(kRrSetUp.size()), bytes_of(kRrSetUp));
  // The cut falls inside the time of day: 12:3 here and 4:56.789 in the next write. The mode line
  // in front is complete and reports OPERATION, which is why no record about the mode is expected
  // at the end.
  decoder.write(bytes_of("GETMODE;OPERATION\r\n#P;7;BIB7;2024-05-01;12:3"));
  // Lets the task read the first piece on its own. Without the pause both writes could arrive in
  // one read, and the joining of pieces would go untested.
  std::this_thread::sleep_for(50ms);
  decoder.write(bytes_of("4:56.789;0;3;-67.5;x\r\n"));
  auto got = run.passings.second.recv_for(5s);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->passing_number, 7u);
  EXPECT_EQ(got.value->tran_code, "BIB7");
  // The first 23 characters reach to the milliseconds; what may follow them is left open.
  EXPECT_EQ(got.value->rtc_time.value_or("").substr(0, 23), "2024-05-01T12:34:56.789");
  EXPECT_FALSE(run.passings.second.recv_for(200ms).value) << "a fragment became a passing";
  EXPECT_FALSE(cap.contains("Operation mode not activated"));
}

// A RaceResult decoder pushes passings only on a connection that asked for them, so the
// converter sets up every connection anew. This one drops the connection after a few
// passings, three times: every passing of every connection arrives once, in order.
TEST(DecoderTask, RaceResultOverTcpSetsUpEveryConnectionAndMissesNoPushedPassing) {
  RrOverTcp rr;
  auto& [cap, decoder, run] = rr;
  // Runs on across the connections, so the passings are numbered 1 to 12 and a lost, repeated or
  // swapped one shows by its number.
  int pushed = 0;
  for (int connection = 1; connection <= 3; ++connection) {
    // From the second round on, the task must first notice the lost connection and connect again,
    // hence the wide limit.
    ASSERT_TRUE(decoder.accept(10s)) << "connection " << connection;
    const std::string asked = text_of(decoder.read(kRrSetUp.size(), 5s));
    EXPECT_EQ(asked, kRrSetUp) << "connection " << connection;
    // Plays a decoder that pushes only when asked. A connection without the command gets no
    // passings, and the reads at the end then come up short.
    if (asked.find("SETPUSHPASSINGS;1;0\r\n") == std::string::npos) {
      decoder.close_client();
      continue;
    }
    decoder.write(bytes_of("SETPROTOCOL;2.0\r\nGETMODE;OPERATION\r\nSETPUSHPASSINGS;1;0\r\n"));
    for (int i = 0; i < 4; ++i) {
      ++pushed;
      decoder.write(bytes_of("#P;" + std::to_string(pushed) + ";BIB;2025-05-01;12:00:00.000;0;3;-60;x\r\n"));
    }
    // Closes right after the last push, so the task has to take what is still under way before it
    // treats the connection as ended.
    decoder.close_client();
  }
  // Nothing is read from the channel until all connections are over; its capacity of 64 holds the
  // 12 passings meanwhile.
  for (int n = 1; n <= 12; ++n) {
    auto got = run.passings.second.recv_for(10s);
    ASSERT_TRUE(got.value) << "passing " << n << " never came";
    EXPECT_EQ(got.value->passing_number, static_cast<std::uint64_t>(n));
  }
  EXPECT_EQ(pushed, 12);
  EXPECT_FALSE(run.passings.second.recv_for(200ms).value) << "a passing came twice";
  EXPECT_FALSE(cap.contains("Operation mode not activated"));
}

TEST(DecoderTask, VostokOverTcpReadsLinesCutAcrossWrites) {
  port::testing::FakeDecoder decoder;
  TaskRun run(DecoderKind::vostok, "127.0.0.1", decoder.port());
  ASSERT_TRUE(decoder.accept());
  // The piece ends inside the time field: 1.5 and the 00 of the next write make 1.500. A reader
  // that took the piece for a line would report 1.5.
  decoder.write(bytes_of("@\t101\t5\t1234\t1.5"));
  std::this_thread::sleep_for(50ms);
  decoder.write(bytes_of("00\t146\t40\t2\tx3DD3\r\n"));
  auto got = run.passings.second.recv_for(5s);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->passing_number, 5u);
  EXPECT_EQ(got.value->transponder, 1234u);
  EXPECT_EQ(got.value->rtc_time, "1.500");
  EXPECT_FALSE(run.passings.second.recv_for(200ms).value) << "a fragment became a passing";
}

}  // namespace
