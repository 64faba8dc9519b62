#include "norvoc/rr_box/rr_box_loop.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "norvoc/rr_box/rr_box_cycle.hpp"
#include "norvoc/rr_box/tests/fake_box_port.hpp"

namespace norvoc::rr_box {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::FakeLine;

// The virtual clock reads 1700000000 s (6553f100) at start.
constexpr std::int64_t kStart = 1700000000;

// A box that answers every command as a healthy box in timing mode does. The tests change
// single answers; `counts` is what PASSINGINFOGET reports, `stored` the passing lines by number.
struct Box {
  std::string info_data = "01;1F4";
  std::string conf_data = "05;06";
  std::string reference = fmt::format("{:x};1000", kStart);
  std::string counts = "0;0";
  std::map<std::uint64_t, std::string> stored;
  std::uint64_t first_stored = 0;  // PASSINGGET below this number is refused
  std::string after_passings = "\r\n";  // what the box sends after the passing lines of a fetch
  // After this many PASSINGINFOGET commands the token is cancelled (0: never).
  std::uint64_t polls_before_stop = 3;
  // At this PASSINGINFOGET (0: never) the box gets the passings `later` and counts them.
  std::uint64_t later_at_poll = 0;
  std::map<std::uint64_t, std::string> later;
  std::uint64_t polls = 0;
  common::CancellationToken* token = nullptr;

  std::string answer(const std::string& command) {
    if (command == "INFOGET;01") return "INFOGET;00\r\n" + info_data + "\r\n\r\n";
    if (command == "CONFGET;05") return "CONFGET;00\r\n" + conf_data + "\r\n\r\n";
    if (command.rfind("EPOCHREFSET;", 0) == 0) return "EPOCHREFSET;00\r\n" + reference + "\r\n";
    if (command == "PASSINGINFOGET") {
      if (++polls == later_at_poll) {
        stored = later;
        counts = fmt::format("0;{:X}", stored.size());
      }
      if (polls == polls_before_stop && token) token->cancel();
      return "PASSINGINFOGET;00\r\n" + counts + "\r\n\r\n";
    }
    if (command.rfind("PASSINGGET;", 0) == 0) {
      const auto number = std::stoull(command.substr(11), nullptr, 16);
      if (number < first_stored) return fmt::format("PASSINGGET;10\r\n{:X};0\r\n\r\n", first_stored);
      std::string lines;
      std::uint64_t n = 0;
      for (auto it = stored.lower_bound(number); it != stored.end(); ++it, ++n) lines += it->second + "\r\n";
      return fmt::format("PASSINGGET;00\r\n0;{:X}\r\n{}{}", n, lines, after_passings);
    }
    return "";
  }
};

std::string stored_record(const std::string& code, const std::string& ticks) { return code + ";x;" + ticks + ";5;-61.5;1F;-A;0;3;;;"; }

class BoxLoop : public ::testing::Test {
 protected:
  BoxLoop() {
    line.token = &token;
    box.token = &token;
    line.answer = [this](const std::string& c) { return box.answer(c); };
    line.now = system_clock::time_point(seconds(kStart));
  }

  common::TaskResult run(bool reset = false) {
    return rr_box_loop(token, "/dev/ttyBOX", tx, reset, state, testing::fake_env(line));
  }

  std::vector<std::uint64_t> numbers_sent() {
    std::vector<std::uint64_t> out;
    while (auto r = rx.try_recv()) out.push_back(*r.value->passing_number);
    return out;
  }

  struct Sent {
    std::vector<std::string> codes;  // the transponder codes, in order
    std::vector<std::uint64_t> numbers;
  };
  Sent passings_sent() {
    Sent out;
    while (auto r = rx.try_recv()) {
      out.codes.push_back(r.value->tran_code.value_or(""));
      out.numbers.push_back(*r.value->passing_number);
    }
    return out;
  }

  // The events from the first one that starts with `from`, `count` of them.
  std::vector<std::string> events_from(const std::string& from, std::size_t count) {
    for (std::size_t i = 0; i < line.events.size(); ++i) {
      if (line.events[i].rfind(from, 0) == 0) {
        const auto end = std::min(line.events.size(), i + count);
        return {line.events.begin() + static_cast<std::ptrdiff_t>(i), line.events.begin() + static_cast<std::ptrdiff_t>(end)};
      }
    }
    return {};
  }

  logs::Capture log{"debug"};
  FakeLine line;
  Box box;
  common::CancellationToken token;
  common::Sender<p3::Passing> tx = common::broadcast_channel<p3::Passing>(1024).first;
  common::Receiver<p3::Passing> rx = tx.subscribe();
  BoxTimeState state;
};

TEST_F(BoxLoop, SetUpWithoutResetWritesItsCommandsAndOnlyLowersDtr) {
  EXPECT_EQ(run(), std::nullopt);
  const std::vector<std::string> expected = {
      "open /dev/ttyBOX 19200", "timeout 500", "flush", "dtr low",
      "> INFOGET;01", "> CONFGET;05",
      "> EPOCHREFSET;6553f100", "dtr high", "pause 100", "dtr low",
      "> PASSINGINFOGET",  // initial counters
      "> PASSINGINFOGET", "pause 1000"};
  EXPECT_EQ(std::vector<std::string>(line.events.begin(), line.events.begin() + expected.size()), expected);
  EXPECT_EQ(state.decoder_id, "A-500");
  EXPECT_EQ(state.reference_time, system_clock::time_point(seconds(kStart)));
  EXPECT_EQ(state.reference_ticks, 0x1000u);
  EXPECT_TRUE(log.contains("Timesync done, ready for passings", kLogTarget));
  EXPECT_TRUE(log.contains("Decoder mode 06", kLogTarget));
}

TEST_F(BoxLoop, SetUpWithResetPulsesDtrForASecondFirst) {
  EXPECT_EQ(run(true), std::nullopt);
  EXPECT_EQ(events_from("dtr", 5), (std::vector<std::string>{"dtr high", "pause 1000", "dtr low", "dtr low", "> INFOGET;01"}));
  EXPECT_TRUE(log.contains("Waiting for decoder reset...", kLogTarget));
  EXPECT_TRUE(log.contains("Reset done", kLogTarget));
}

TEST_F(BoxLoop, CommandBytesCarryOneLineFeedEach) {
  std::string written;
  line.answer = [&](const std::string& c) {
    written += c + "\n";
    return box.answer(c);
  };
  box.polls_before_stop = 2;
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(written, "INFOGET;01\nCONFGET;05\nEPOCHREFSET;6553f100\nPASSINGINFOGET\nPASSINGINFOGET\n");
}

struct DataCase {
  const char* name;
  std::string info;
  std::string conf;
  common::TaskResult result;
  std::optional<std::string> decoder_id;
  const char* log = "";
};

class BoxSetUpData : public BoxLoop, public ::testing::WithParamInterface<DataCase> {};

TEST_P(BoxSetUpData, InfogetAndConfgetDataLines) {
  const auto& c = GetParam();
  box.info_data = c.info;
  box.conf_data = c.conf;
  EXPECT_EQ(run(), c.result);
  EXPECT_EQ(state.decoder_id, c.decoder_id);
  if (*c.log) {
    EXPECT_TRUE(log.contains(c.log, kLogTarget)) << c.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoxSetUpData,
    ::testing::Values(
        DataCase{"timing_mode", "01;1F4", "05;06", std::nullopt, "A-500", "Decoder id A-500"},
        DataCase{"other_mode", "01;1F4", "05;03", "Decoder not in timing mode 03. Switch it manually", "A-500"},
        DataCase{"bare_timing_mode", "01;1F4", "06", std::nullopt, "A-500", "Decoder mode 06"},
        DataCase{"bare_other_mode", "01;1F4", "03", "Decoder not in timing mode 03. Switch it manually", "A-500"},
        DataCase{"other_key", "01;1F4", "04;06", "CONFGET parsing issue", "A-500"},
        DataCase{"three_fields", "01;1F4", "05;06;1", "CONFGET parsing issue", "A-500"},
        DataCase{"bad_id", "01;XYZ", "05;06", std::nullopt, std::nullopt, "Invalid decoder id XYZ / invalid digit"},
        DataCase{"id_of_three_fields", "01;2;3", "05;06", std::nullopt, std::nullopt, "Decoder id ---"}),
    [](const auto& info) { return std::string(info.param.name); });

// A bare mode line is checked like a keyed one; status lines before it are still passed over.
TEST_F(BoxLoop, BareConfgetModeLineIsChecked) {
  line.answer = [&](const std::string& c) {
    if (c == "CONFGET;05") return std::string("CONFGET;00\r\nrrActive\r\n03\r\n\r\n");
    return box.answer(c);
  };
  EXPECT_EQ(run(), "Decoder not in timing mode 03. Switch it manually");
  EXPECT_FALSE(log.contains("decoder mode not checked", kLogTarget));
  EXPECT_EQ(line.count_commands("EPOCHREFSET"), 0u);
}

TEST_F(BoxLoop, SilentBoxEndsAtTheReferenceAcknowledgement) {
  line.answer = nullptr;
  EXPECT_EQ(run(), "No response from decoder");
  EXPECT_TRUE(log.contains("Can't get INFOGET response", kLogTarget));
  EXPECT_TRUE(log.contains("Can't get CONFGET response", kLogTarget));
  // Each unanswered step took its time-outs on the virtual clock: 6.4 s before the reference.
  EXPECT_EQ(line.commands, (std::vector<std::string>{"INFOGET;01", "CONFGET;05", "EPOCHREFSET;6553f106"}));
}

TEST_F(BoxLoop, InitialCountsSetTheCounter) {
  for (const auto& [counts, counter] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"5;3", 8}, {"A;1", 11}, {"FFFFFFFF;1", 0}, {"x;2", 2}, {"3;", 3}}) {
    FakeLine fresh;
    Box b;
    b.counts = counts;
    b.polls_before_stop = 1;
    common::CancellationToken t;
    b.token = &t;
    fresh.answer = [&](const std::string& c) { return b.answer(c); };
    fresh.now = line.now;
    BoxTimeState s;
    EXPECT_EQ(rr_box_loop(t, "p", tx, false, s, testing::fake_env(fresh)), std::nullopt);
    EXPECT_EQ(s.passing_counter, counter) << counts;
  }
}

TEST_F(BoxLoop, NewPassingsAreFetchedFromTheCounterInUpperCaseHex) {
  box.counts = "0;0";
  box.polls_before_stop = 0;
  int polls = 0;
  line.answer = [&](const std::string& c) {
    if (c == "PASSINGINFOGET" && ++polls == 2) {
      // 0x1A + 2 passings stored since start-up
      box.counts = "1A;2";
      box.first_stored = 0;
      box.stored = {{0, stored_record("P0", "1100")}, {1, stored_record("P1", "1200")}};
    }
    if (c == "PASSINGINFOGET" && polls == 5) token.cancel();
    return box.answer(c);
  };
  // The counter starts at 0 (counts 0;0); the box numbers from 0.
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(line.count_commands("PASSINGGET;00"), 1u);
  // 2 is below 0x1A + 2, so each later cycle asks for 2 again and gets no line.
  EXPECT_EQ(line.count_commands("PASSINGGET;02"), 3u);
  EXPECT_EQ(numbers_sent(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(log.contains("counts 2 > 26", kLogTarget));
}

TEST_F(BoxLoop, PassingGetNumbersAreUpperCaseHexOfAtLeastTwoDigits) {
  EXPECT_EQ(passing_get_command(10), "PASSINGGET;0A\n");
  EXPECT_EQ(passing_get_command(300), "PASSINGGET;12C\n");
  EXPECT_EQ(passing_get_command(0), "PASSINGGET;00\n");
}

TEST_F(BoxLoop, CountsAtOrBelowTheCounterFetchNothing) {
  box.counts = "10;5";  // a = 16, b = 5
  EXPECT_EQ(run(), std::nullopt);  // counter 21 after set-up
  EXPECT_EQ(line.count_commands("PASSINGGET"), 0u);
  EXPECT_EQ(state.passing_counter, 21u);
}

TEST_F(BoxLoop, RejectedNumberResetsTheCounterFromTheBox) {
  box.counts = "0;A";     // counter 10 after set-up
  box.first_stored = 27;  // the box refuses 10 and names 0x1B
  box.polls_before_stop = 2;
  line.answer = [&](const std::string& c) {
    auto reply = box.answer(c);
    if (c == "PASSINGINFOGET") box.counts = "0;1C";
    return reply;
  };
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(line.count_commands("PASSINGGET;0A"), 1u);
  EXPECT_EQ(state.passing_counter, 27u);
  EXPECT_TRUE(log.contains("Wrong passing number `PASSINGGET;0A<LF>`, resetting to 27", kLogTarget));
}

TEST_F(BoxLoop, SkippedPassingsAdvanceTheCounterAndTheRestAreSent) {
  box.counts = "0;0";
  box.polls_before_stop = 4;
  box.later_at_poll = 2;
  box.later = {{0, stored_record("P0", "1100")}, {1, stored_record("OLD", "0FFF")}, {2, stored_record("P2", "1100")}};
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(numbers_sent(), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(state.passing_counter, 3u);
  EXPECT_EQ(line.count_commands("PASSINGGET"), 1u);
}

// Lines A, B (wrong field count), C, D in one answer: B is skipped with a warning but keeps its
// number, so C and D keep theirs and D is not fetched again at the next poll.
TEST_F(BoxLoop, MalformedLineInsideAnAnswerIsSkippedButCounted) {
  box.polls_before_stop = 5;
  box.later_at_poll = 2;
  box.later = {{0, stored_record("A", "1100")}, {1, "B;x;1100"}, {2, stored_record("C", "1200")}, {3, stored_record("D", "1300")}};
  EXPECT_EQ(run(), std::nullopt);
  const auto sent = passings_sent();
  EXPECT_EQ(sent.codes, (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(sent.numbers, (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(state.passing_counter, 4u);
  EXPECT_EQ(line.count_commands("PASSINGGET"), 1u);
  EXPECT_TRUE(log.contains("Invalid number of fields in passing msg, skipped: B;x;1100", "norvoc::rr_box"));
}

// Every line the box announces is one record of its store, whatever it holds: a line with a
// byte that is not UTF-8 (line noise) or an empty line keeps its number, so the lines after
// it keep theirs, nothing is fetched twice and the line after the last record (here a status
// line) is never read as one.
struct NoisyFetchCase {
  const char* name;
  std::map<std::uint64_t, std::string> stored;
  std::vector<std::string> codes;  // the transponder codes sent, in order
  std::vector<std::uint64_t> numbers;
  const char* log = "";
};

class BoxNoisyFetch : public BoxLoop, public ::testing::WithParamInterface<NoisyFetchCase> {};

TEST_P(BoxNoisyFetch, EveryAnnouncedLineKeepsItsNumber) {
  const auto& c = GetParam();
  box.polls_before_stop = 5;
  box.after_passings = "rrActive\r\n";
  box.later_at_poll = 2;
  box.later = c.stored;
  EXPECT_EQ(run(), std::nullopt);
  const auto sent = passings_sent();
  EXPECT_EQ(sent.codes, c.codes);
  EXPECT_EQ(sent.numbers, c.numbers);
  EXPECT_EQ(state.passing_counter, c.stored.size());
  EXPECT_EQ(line.count_commands("PASSINGGET"), 1u);
  EXPECT_FALSE(log.contains("skipped: rrActive", "norvoc::rr_box"));
  if (*c.log) {
    EXPECT_TRUE(log.contains(c.log, "norvoc::rr_box")) << c.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoxNoisyFetch,
    ::testing::Values(
        NoisyFetchCase{"noise_byte_alone",
                       {{0, stored_record("A", "1100")}, {1, "\xE9"}, {2, stored_record("C", "1200")}, {3, stored_record("D", "1300")}},
                       {"A", "C", "D"},
                       {0, 2, 3},
                       "Invalid number of fields in passing msg, skipped: \xEF\xBF\xBD"},
        NoisyFetchCase{"noise_byte_in_a_record",
                       {{0, stored_record("A", "1100")}, {1, stored_record("B\xE9", "1150")}, {2, stored_record("C", "1200")}},
                       {"A", "B\xEF\xBF\xBD", "C"},
                       {0, 1, 2}},
        NoisyFetchCase{"empty_line",
                       {{0, stored_record("A", "1100")}, {1, ""}, {2, stored_record("C", "1200")}},
                       {"A", "C"},
                       {0, 2},
                       "Invalid number of fields in passing msg, skipped: "},
        NoisyFetchCase{"empty_line_last", {{0, stored_record("A", "1100")}, {1, ""}}, {"A"}, {0}},
        NoisyFetchCase{"line_longer_than_the_buffer_is_one_record",
                       {{0, stored_record("A", "1100")}, {1, std::string(kLineLimit + 100, 'x')}, {2, stored_record("C", "1200")}},
                       {"A", "C"},
                       {0, 2},
                       "Invalid number of fields in passing msg, skipped: xxxxxxxx"}),
    [](const auto& info) { return std::string(info.param.name); });

// The read time-outs cut a record line short: neither it nor anything after it is counted,
// and the next poll asks for it again and gets it whole.
TEST_F(BoxLoop, LineCutByTimeOutsIsFetchedAgain) {
  box.polls_before_stop = 5;
  int gets = 0;
  const std::string b = stored_record("B", "1200");
  box.later_at_poll = 2;
  box.later = {{0, stored_record("A", "1100")}, {1, b}, {2, stored_record("C", "1300")}};
  line.answer = [&](const std::string& c) {
    if (c.rfind("PASSINGGET;", 0) == 0 && ++gets == 1) {
      line.send("PASSINGGET;00\r\n0;3\r\n" + stored_record("A", "1100") + "\r\n" + b.substr(0, 9));
      for (int i = 0; i < 3; ++i) line.fail(make_error_code(boost::system::errc::timed_out));
      line.send(b.substr(9) + "\r\n" + stored_record("C", "1300") + "\r\n\r\n");
      return std::string();
    }
    return box.answer(c);
  };
  EXPECT_EQ(run(), std::nullopt);
  const auto sent = passings_sent();
  EXPECT_EQ(sent.codes, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(sent.numbers, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(line.count_commands("PASSINGGET;00"), 1u);
  EXPECT_EQ(line.count_commands("PASSINGGET;01"), 1u);
  EXPECT_EQ(state.passing_counter, 3u);
  EXPECT_TRUE(log.contains("Passing line cut short after 9 bytes, asked for again at the next poll: B;x;1200;", kLogTarget));
}

// The box answers one PASSINGGET only after the loop gave up on it. What is waiting on the
// line is discarded before the next command, so every later answer is read for its own
// command and the passings come once each.
TEST_F(BoxLoop, LateReplyIsDiscardedBeforeTheNextCommand) {
  box.polls_before_stop = 5;
  int gets = 0;
  box.later_at_poll = 2;
  box.later = {{0, stored_record("P0", "1100")}, {1, stored_record("P1", "1200")}};
  line.answer = [&](const std::string& c) {
    if (c.rfind("PASSINGGET;", 0) == 0 && ++gets == 1) {
      // Silent for both attempts (three time-outs each), then the whole answer.
      for (int i = 0; i < 6; ++i) line.fail(make_error_code(boost::system::errc::timed_out));
      line.send(box.answer(c));
      return std::string();
    }
    return box.answer(c);
  };
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(numbers_sent(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(line.count_commands("PASSINGGET;00"), 2u);
  EXPECT_TRUE(log.contains("bytes before PASSINGINFOGET<LF>: PASSINGGET;00\\r\\n0;2\\r\\n",
                           kLogTarget));
  EXPECT_FALSE(log.contains("Unexpected msg received", kLogTarget));
  EXPECT_FALSE(log.contains("Can't get decoders passing", kLogTarget));
}

TEST_F(BoxLoop, CountTextThatIsNotHexReadsNoPassingLines) {
  EXPECT_EQ(rr_box_passing_counts("5;3"), std::make_pair(3u, 5u));
  EXPECT_EQ(rr_box_passing_counts(""), std::make_pair(0u, 0u));

  box.polls_before_stop = 0;
  int polls = 0;
  line.answer = [&](const std::string& c) {
    if (c == "PASSINGINFOGET" && ++polls == 2) box.counts = "0;1";
    if (c == "PASSINGINFOGET" && polls == 3) token.cancel();
    if (c.rfind("PASSINGGET;", 0) == 0) return "PASSINGGET;00\r\n5;\r\n" + stored_record("P", "1100") + "\r\n";
    return box.answer(c);
  };
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_TRUE(log.contains("Invalid passing count `` / ParseIntError { kind: Empty }", kLogTarget));
  EXPECT_EQ(numbers_sent(), std::vector<std::uint64_t>{});
}

TEST_F(BoxLoop, CorruptCountStopsAtTheFirstLineThatDoesNotCome) {
  box.counts = "0;0";
  box.polls_before_stop = 0;
  int polls = 0;
  line.answer = [&](const std::string& c) {
    if (c == "PASSINGINFOGET" && ++polls == 2) box.counts = "0;1";
    if (c == "PASSINGINFOGET" && polls == 3) token.cancel();
    if (c.rfind("PASSINGGET;", 0) == 0) {
      return std::string("PASSINGGET;00\r\n0;FFFFFFFF\r\n" + stored_record("P", "1100") + "\r\n");
    }
    return box.answer(c);
  };
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(numbers_sent(), (std::vector<std::uint64_t>{0}));
  EXPECT_LT(line.reads, 10000u);
}

TEST_F(BoxLoop, FailedInfoRequestOnlyWarnsButAMissingCountsLineEnds) {
  int polls = 0;
  box.polls_before_stop = 0;
  line.answer = [&](const std::string& c) {
    if (c == "PASSINGINFOGET") {
      ++polls;
      if (polls == 2) return std::string("PASSINGINFOGET;10\r\n");
      if (polls == 3) return std::string("PASSINGINFOGET;00\r\n");
    }
    return box.answer(c);
  };
  EXPECT_EQ(run(), "No response from decoder");
  EXPECT_TRUE(log.contains("Can't get decoders passing", kLogTarget));
  EXPECT_EQ(polls, 3);
}

TEST_F(BoxLoop, UnpluggedBoxEndsTheLoopInsteadOfWarningForever) {
  int polls = 0;
  box.polls_before_stop = 0;
  line.answer = [&](const std::string& c) {
    if (c == "PASSINGINFOGET" && ++polls == 3) line.write_error = testing::gone_error();
    return box.answer(c);
  };
  EXPECT_EQ(run(), std::string(kPortGone));
  EXPECT_EQ(polls, 3);
}

TEST_F(BoxLoop, BoxGoneWhileReadingEndsTheLoop) {
  box.polls_before_stop = 0;
  int polls = 0;
  line.answer = [&](const std::string& c) {
    if (c == "PASSINGINFOGET" && ++polls == 2) {
      line.send("PASSINGINFOGET;00\r\n0;");
      line.fail(testing::gone_error());
      return std::string();
    }
    return box.answer(c);
  };
  EXPECT_EQ(run(), std::string(kPortGone));
}

TEST_F(BoxLoop, OneDayAdjustmentAtTheHundredthCycleUpdatesTheReference) {
  // The box's reference lies 25 hours back.
  const std::int64_t old_reference = kStart - 25 * 3600;
  box.reference = fmt::format("{:X};1000", old_reference);
  box.polls_before_stop = 0;
  int polls = 0;
  line.answer = [&](const std::string& c) {
    if (c == "EPOCHREFADJ1D") return fmt::format("EPOCHREFADJ1D;00\r\n{:X};1000\r\n\r\n", old_reference + 86400);
    if (c == "PASSINGINFOGET" && ++polls == 202) token.cancel();  // the initial one and 201 cycles
    return box.answer(c);
  };
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(line.count_commands("EPOCHREFADJ1D"), 1u);
  // Cycle 100 asks right before its PASSINGINFOGET, the 101st of the run.
  std::size_t infos = 0;
  for (const auto& c : line.commands) {
    if (c == "PASSINGINFOGET") ++infos;
    if (c == "EPOCHREFADJ1D") {
      EXPECT_EQ(infos, 100u);
    }
  }
  EXPECT_EQ(state.reference_time, system_clock::time_point(seconds(old_reference + 86400)));
  EXPECT_TRUE(log.contains("Running hours 25", kLogTarget));
  EXPECT_TRUE(log.contains("Running more than 24 hours, resetting timestamp", kLogTarget));
  EXPECT_TRUE(log.contains("Running hours 1", kLogTarget));  // cycle 200
}

TEST_F(BoxLoop, NoAdjustmentAtExactly24Hours) {
  // Cycle 100 starts 99.1 s after the reference is set: 24 h and 49 s then.
  box.reference = fmt::format("{:X};1000", kStart - 24 * 3600 + 50);
  box.polls_before_stop = 102;
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(line.count_commands("EPOCHREFADJ1D"), 0u);
  EXPECT_TRUE(log.contains("Running hours 24", kLogTarget));
}

TEST_F(BoxLoop, TokenIsSeenBetweenSetUpSteps) {
  line.answer = [&](const std::string& c) {
    if (c == "CONFGET;05") token.cancel();
    return box.answer(c);
  };
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(line.commands, (std::vector<std::string>{"INFOGET;01", "CONFGET;05"}));
}

TEST_F(BoxLoop, HoursSinceReference) {
  const auto ref = system_clock::time_point(seconds(kStart));
  EXPECT_EQ(rr_box_hours_since_reference(ref, ref + seconds(90000)), 25u);
  EXPECT_EQ(rr_box_hours_since_reference(ref, ref + seconds(89999)), 24u);
  EXPECT_EQ(rr_box_hours_since_reference(ref, ref - seconds(10)), 0u);
  EXPECT_EQ(rr_box_hours_since_reference(std::nullopt, ref), 0u);
  EXPECT_TRUE(log.contains("Invalid duration calculation from None sync_time", kLogTarget));
}

TEST_F(BoxLoop, OpenFailureIsTheLoopsError) {
  BoxEnv env = testing::fake_env(line);
  env.open = [](const std::string& name, std::uint32_t) -> common::Result<std::unique_ptr<BoxPort>> {
    return common::make_error("Serial port init error: " + name + ": No such file or directory (os error 2)");
  };
  EXPECT_EQ(rr_box_loop(token, "/dev/ttyNone", tx, false, state, env),
            "Serial port init error: /dev/ttyNone: No such file or directory (os error 2)");
}

TEST(BoxIdAndKeys, Texts) {
  EXPECT_EQ(rr_box_decoder_id("01;1F4"), "A-500");
  EXPECT_EQ(rr_box_decoder_id("01;1F4\n"), "A-500");
  EXPECT_EQ(rr_box_decoder_id("01;"), std::nullopt);
  EXPECT_EQ(rr_box_keyed_value("05;06", "05"), "06");
  EXPECT_EQ(rr_box_keyed_value("05;06\n", "05"), "06");
  EXPECT_EQ(rr_box_keyed_value("04;06", "05"), std::nullopt);
  const TimeSource at{[] { return system_clock::time_point(seconds(1700000000)); },
                      [](system_clock::time_point) -> std::int64_t { return 0; }};
  EXPECT_EQ(rr_box_epoch_text(at)->first, "6553f100");
  const TimeSource early{[] { return system_clock::time_point(seconds(5)); },
                         [](system_clock::time_point) -> std::int64_t { return 0; }};
  EXPECT_EQ(rr_box_epoch_text(early)->first, "05");
  const TimeSource before{[] { return system_clock::time_point(seconds(-5)); },
                          [](system_clock::time_point) -> std::int64_t { return 0; }};
  EXPECT_EQ(rr_box_epoch_text(before), std::nullopt);
}

}  // namespace
}  // namespace norvoc::rr_box
