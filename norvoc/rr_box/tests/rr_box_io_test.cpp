/*
 * Checks the box's line reading, command matching, writing and DTR handling against a scripted
 * line. A test queues what the box sends, runs one operation, then compares its result, the
 * captured log and the fake's counters. Time-outs and pauses only move a virtual clock, so long
 * waits cost nothing and can be checked to the millisecond.
 */
#include "norvoc/rr_box/rr_box_io.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "norvoc/rr_box/tests/fake_box_port.hpp"

namespace norvoc::rr_box {
namespace {

using testing::FakeBoxPort;
using testing::FakeLine;

// Members are built in the order they stand here, and that order matters: the port and the clock
// need the line, and the link is made from port, clock and token. A test can therefore steer a
// running operation by changing line or token.
class BoxIo : public ::testing::Test {
 protected:
  BoxIo() : port(line), clock(line.clock()), link{port, clock, token} { line.read_timeout = std::chrono::milliseconds(500); }

  // Only waits for an answer; no command is written, so the test queues the reply itself.
  common::Result<std::string> command(const char* pattern) { return rr_box_command(link, text::Pattern(pattern)); }

  logs::Capture log{"debug"};
  FakeLine line;
  FakeBoxPort port;
  BoxClock clock;
  common::CancellationToken token;
  BoxLink link;
};

struct CommandCase {
  const char* name;
  std::vector<std::string> sent;  // what the box sends, in order
  const char* pattern;
  const char* result;  // the accepted line, or the error text after "!"
  const char* log = "";
};

class BoxCommand : public BoxIo, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(BoxCommand, WaitsForTheMatchingLine) {
  const auto& c = GetParam();
  for (const auto& s : c.sent) line.send(s);
  const auto r = command(c.pattern);
  const std::string expected = c.result;
  if (expected.rfind("!", 0) == 0) {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), expected.substr(1));
  } else {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected);
  }
  // An empty log text means the case makes no claim about the log.
  if (*c.log) {
    EXPECT_TRUE(log.contains(c.log, kLogTarget)) << c.log;
  }
}

// A command has two attempts, and each line received uses one up, whatever it holds. In
// two_status_lines_use_both_attempts, "rrActive" and "AUTOBOOT x" take both, so the matching third
// line is never reached. An answer ending in ";10" is a refusal unless the pattern itself accepts
// it. The noise byte case shows that a match need not cover the whole line: the replaced byte
// after "INFOGET;00" stays in the result.
INSTANTIATE_TEST_SUITE_P(
    Table, BoxCommand,
    ::testing::Values(
        CommandCase{"match", {"INFOGET;00\n"}, "INFOGET;00", "INFOGET;00", "Response to `INFOGET;00` match"},
        CommandCase{"trailing_cr_removed", {"05;06\r\n"}, ".*;.*", "05;06", ">>> 5 / 05;06"},
        CommandCase{"only_one_cr_removed", {"05;06\r\r\n"}, ".*;.*", "05;06\r"},
        CommandCase{"refusal_matching_the_pattern_is_accepted", {"PASSINGGET;10\n"}, "PASSINGGET;.*", "PASSINGGET;10"},
        CommandCase{"refusal_ends_at_once", {"CONFGET;10\n", "CONFGET;00\n"}, "CONFGET;00",
                    "!Response error for CONFGET;00", "Response error CONFGET;00"},
        CommandCase{"status_line_then_match", {"rrActive\nINFOGET;00\n"}, "INFOGET;00", "INFOGET;00", "Response rrActive"},
        CommandCase{"two_status_lines_use_both_attempts", {"rrActive\nAUTOBOOT x\nINFOGET;00\n"}, "INFOGET;00",
                    "!No response from decoder", "AUTOBOOT ok"},
        CommandCase{"ascii_and_dtr_lines", {"ASCII;00;x\nDTR line 1\n"}, "INFOGET;00", "!No response from decoder",
                    "DTR line: DTR line 1"},
        CommandCase{"unexpected_line", {"hello\nINFOGET;00\n"}, "INFOGET;00", "INFOGET;00",
                    "Unexpected msg received: hello"},
        CommandCase{"empty_line_uses_an_attempt", {"\nINFOGET;00\n"}, "INFOGET;00", "INFOGET;00",
                    "<empty> for INFOGET;00"},
        CommandCase{"cr_alone_is_an_empty_line", {"\r\n\r\n05;06\n"}, ".*;.*", "!No response from decoder"},
        CommandCase{"silent_box", {}, "INFOGET;00", "!No response from decoder", "ERROR(3): "},
        CommandCase{"invalid_utf8_is_replaced", {"\xff\xfe;\n"}, ".*;*", "\xEF\xBF\xBD\xEF\xBF\xBD;"},
        CommandCase{"noise_byte_keeps_the_rest_of_the_line", {"INFOGET;00\xE9\n"}, "INFOGET;00",
                    "INFOGET;00\xEF\xBF\xBD"},
        CommandCase{"noise_byte_alone_is_not_an_empty_line", {"\xE9\n"}, ".*;.*", "!No response from decoder",
                    "Unexpected msg received: \xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two attempts of three time-outs at 500 ms and two pauses of 100 ms make 3200 ms on the virtual
// clock.
TEST_F(BoxIo, SilentBoxReadsThreeTimeOutsPerAttemptAndPausesBetween) {
  const auto start = line.now;
  EXPECT_FALSE(command("INFOGET;00"));
  EXPECT_EQ(line.timeouts, 6u);
  EXPECT_EQ(line.events, (std::vector<std::string>{"pause 100", "pause 100"}));
  EXPECT_EQ(line.now - start, std::chrono::milliseconds(6 * 500 + 200));
}

// The first attempt still runs its three time-outs; the pause after it then reports the cancelled
// token, which ends the command with the usual error text.
TEST_F(BoxIo, StoppedRunDoesNotWaitForTheSecondAttempt) {
  token.cancel();
  EXPECT_EQ(command("INFOGET;00").error(), "No response from decoder");
  EXPECT_EQ(line.timeouts, 3u);
}

// Errors and time-outs share one count of three, and a byte arriving in between does not reset it.
// Here the queued error is the first, "0" still comes in, and two time-outs complete the count.
TEST_F(BoxIo, ALineCutByTimeOutsComesOutWithWhatArrived) {
  line.send("05;");
  line.fail(testing::other_error());
  line.send("0");
  std::string buffer;
  BoxLineEnd end{};
  auto n = rr_box_read_until(link, buffer, kLineLimit, '\n', &end);
  ASSERT_TRUE(n);
  EXPECT_EQ(end, BoxLineEnd::TimedOut);
  EXPECT_EQ(buffer, "05;0");
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(line.timeouts, 2u);
  EXPECT_TRUE(log.contains("ERROR(1): Invalid argument", kLogTarget));
}

// The second read starts with an emptied buffer and picks up at the first byte that did not fit,
// so nothing is lost. The line feed itself is not stored.
TEST_F(BoxIo, FullBufferEndsTheLineAndTheRestIsTheNextOne) {
  line.send(std::string(kLineLimit, 'a') + "bc\n");
  std::string buffer;
  BoxLineEnd end{};
  ASSERT_TRUE(rr_box_read_until(link, buffer, kLineLimit, '\n', &end));
  EXPECT_EQ(buffer.size(), kLineLimit);
  EXPECT_EQ(end, BoxLineEnd::Full);
  EXPECT_TRUE(log.contains("Buffer full", kLogTarget));
  ASSERT_TRUE(rr_box_read_until(link, buffer, kLineLimit, '\n', &end));
  EXPECT_EQ(buffer, "bc");
  EXPECT_EQ(end, BoxLineEnd::Delimiter);
}

// A gone device ends the read at once, dropping the partial "INFO", instead of counting as one of
// the three failures.
TEST_F(BoxIo, AGoneLineIsAnErrorOfEveryOperation) {
  line.send("INFO");
  line.fail(testing::gone_error());
  auto r = command("INFOGET;00");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPortGone);

  line.write_error = testing::gone_error();
  EXPECT_EQ(rr_box_write(link, "INFOGET;01\n"), std::optional<std::string>(std::string(kPortGone)));
}

// The queued line would match, so the zero read count shows that the request stopped at the failed
// write.
TEST_F(BoxIo, WriteFailureIsReturnedWithoutReading) {
  line.write_error = testing::other_error();
  line.send("INFOGET;00\n");
  auto r = rr_box_request(link, "INFOGET;01\n", text::Pattern("INFOGET;00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Can't write to serial port Invalid argument");
  EXPECT_EQ(line.reads, 0u);
}

// The logged length counts the line feed: ten characters and one LF make 11.
TEST_F(BoxIo, WriteLogsTheCommandWithItsLineFeedShown) {
  EXPECT_EQ(rr_box_write(link, "CONFGET;05\n"), std::nullopt);
  EXPECT_TRUE(log.contains("<<< (11): CONFGET;05<LF>", kLogTarget));
  EXPECT_EQ(line.commands, (std::vector<std::string>{"CONFGET;05"}));
}

TEST_F(BoxIo, ReadLineSkipsToTheLineFeedOrGivesUp) {
  line.send("xy\nINFOGET;00\n");
  rr_box_read_line(link);
  EXPECT_TRUE(log.contains("<LF> received", kLogTarget));
  EXPECT_EQ(*command("INFOGET;00"), "INFOGET;00");

  rr_box_read_line(link);  // nothing sent: the first time-out ends it
  EXPECT_TRUE(log.contains("Error for <LF> received", kLogTarget));
  EXPECT_EQ(line.timeouts, 1u);

  // Nine bytes stand before the line feed, more than the skip accepts, so it gives up although no
  // time-out occurred.
  line.send("123456789\n");
  rr_box_read_line(link);
  EXPECT_TRUE(log.contains("Timeout waiting for <LF>", kLogTarget));
}

// The logged flag is the inverse of the argument: raising DTR logs "low false".
TEST_F(BoxIo, DtrLogsTheLevelAsLowFlag) {
  rr_box_set_dtr(link, true);
  rr_box_set_dtr(link, false);
  EXPECT_TRUE(log.contains("DTR low false done", kLogTarget));
  EXPECT_TRUE(log.contains("DTR low true done", kLogTarget));
  line.dtr_error = testing::other_error();
  rr_box_set_dtr(link, true);
  EXPECT_TRUE(log.contains("Can't set serial DTR", kLogTarget));
}

}  // namespace
}  // namespace norvoc::rr_box
