/*
 * Checks the commands sent to a decoder at start-up: time sync, resend requests and the text
 * set-up of one decoder kind. A fixed clock and offset are injected, so the results can be
 * compared byte for byte with known frames. Log captures verify the cases that are refused or
 * unsupported, since these show in the log and not in the list. The last tests turn to the real
 * time-zone lookup, which depends on the process-wide TZ variable.
 */
#include "norvoc/time_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/panic.hpp"
#include "common/testing/env.hpp"
#include "logs/log.hpp"

namespace {

using common::DecoderKind;
using norvoc::CommandList;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::system_clock;

// A fixed clock at `seconds` (plus a fraction that must be dropped) and a fixed offset.
norvoc::TimeSource fixed(std::int64_t seconds, std::int64_t offset) {
  // With the extra 750 ms, code that rounded instead of cutting off would produce the next second
  // and miss the expected frame.
  const auto at = system_clock::time_point(std::chrono::seconds(seconds)) +
                  std::chrono::milliseconds(750);
  // Both values are captured by copy, so the returned source does not depend on this call's
  // locals.
  return {[at] { return at; }, [offset](system_clock::time_point) { return offset; }};
}

// The time-sync frame for 1,700,000,000 seconds.
const Bytes kSync1700000000 = {0x8E, 0x02, 0x00, 0x00, 0x83, 0x62, 0x00, 0x00, 0x28,
                               0x00, 0x03, 0x04, 0x00, 0xF1, 0x53, 0x65, 0x8F};
const Bytes kResendAll = {0x8E, 0x02, 0x00, 0x00, 0x67, 0xD7, 0x00, 0x00, 0x04, 0x00, 0x8F};
// Resend from 142: the number's byte 0x8E is escaped as 8D AE.
const Bytes kResendFrom142 = {0x8E, 0x02, 0x00, 0x00, 0xA0, 0x15, 0x00, 0x00, 0x04,
                              0x00, 0x01, 0x04, 0x8D, 0xAE, 0x00, 0x00, 0x00, 0x8F};

// Ends the line with CR LF, which adds two bytes: "SETPROTOCOL;2.0" has 15 characters and becomes
// 17 bytes.
Bytes text_line(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0x0D);
  b.push_back(0x0A);
  return b;
}

TEST(IsSerialPort, PrefixesOnly) {
  for (const char* yes : {"COM", "COM12", "/dev/ttyUSB0", "/dev/"}) {
    EXPECT_TRUE(norvoc::is_serial_port(yes)) << yes;
  }
  // The near misses show that the match is case-sensitive, needs the whole prefix including the
  // last slash, and does not skip a leading space.
  for (const char* no : {"com3", "CO", "/dev", "192.168.0.100", "localhost", "", " COM1"}) {
    EXPECT_FALSE(norvoc::is_serial_port(no)) << no;
  }
}

// One row of the golden test. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct SyncCase {
  const char* name;
  std::int64_t clock;   // UTC seconds of the fixed clock
  std::int64_t offset;  // local minus UTC
  bool time_sync;
  bool time_sync_utc;
};

class TimeSyncFrames : public testing::TestWithParam<SyncCase> {};

// Every row is chosen so that the frame carries 1,700,000,000 seconds.
TEST_P(TimeSyncFrames, GoldenFrame) {
  const auto& c = GetParam();
  // For local time the frame carries clock plus offset: 1,699,992,800 + 7,200 = 1,700,000,000 in
  // the first row. For UTC the offset is left out.
  const CommandList list = norvoc::initial_decoder_commands(
      DecoderKind::amb, c.time_sync, c.time_sync_utc, "10.0.0.5", false, false, std::nullopt,
      fixed(c.clock, c.offset));
  EXPECT_EQ(list, CommandList{kSync1700000000});
}

// The last row tells the two flags apart: if local time won, the offset of -18,000 would give
// 1,699,982,000 and another frame.
INSTANTIATE_TEST_SUITE_P(
    Offsets, TimeSyncFrames,
    testing::Values(SyncCase{"local_plus_two_hours", 1700000000 - 7200, 7200, true, false},
                    SyncCase{"local_minus_five_hours", 1700000000 + 18000, -18000, true, false},
                    SyncCase{"local_offset_zero", 1700000000, 0, true, false},
                    SyncCase{"utc_ignores_offset", 1700000000, 7200, false, true},
                    SyncCase{"both_flags_mean_utc", 1700000000, -18000, true, true}),
    [](const auto& info) { return info.param.name; });

TEST(InitialCommands, FullAmbListInOrder) {
  logs::Capture cap("debug");
  // The first flag after the address asks for a resend from the stored number, the second for
  // everything the decoder holds. The time sync has to come first in the list.
  const CommandList list = norvoc::initial_decoder_commands(
      DecoderKind::amb, false, true, "10.0.0.5", true, true, 142, fixed(1700000000, 0));
  EXPECT_EQ(list, (CommandList{kSync1700000000, kResendFrom142, kResendAll}));
  EXPECT_TRUE(cap.contains("Creating request passings message from passing number `142` ", "norvoc"));
  EXPECT_TRUE(cap.contains("Creating request passings message from decoder ", "norvoc"));
}

TEST(InitialCommands, AmbWithoutOptionsOrStoredNumber) {
  logs::Capture cap("debug");
  // A stored number without its flag requests nothing, and neither does the flag without a number.
  // Both cases stay silent in the log.
  EXPECT_TRUE(norvoc::initial_decoder_commands(DecoderKind::amb, false, false, "h", false, false,
                                               7, fixed(0, 0))
                  .empty());
  EXPECT_TRUE(norvoc::initial_decoder_commands(DecoderKind::amb, false, false, "h", true, false,
                                               std::nullopt, fixed(0, 0))
                  .empty());
  EXPECT_TRUE(cap.records().empty());
}

TEST(InitialCommands, NumberAboveThirtyTwoBitsIsNotRequested) {
  logs::Capture cap("debug");
  // The number is 2^32 + 142. Cut to 32 bits it would become 142 and ask for the wrong passings,
  // so it is dropped with a warning that names it in full. The request for everything is still
  // sent.
  const CommandList list = norvoc::initial_decoder_commands(
      DecoderKind::amb, false, false, "h", true, true, 4294967296ULL + 142, fixed(0, 0));
  EXPECT_EQ(list, CommandList{kResendAll});
  const auto warns = cap.find("4294967438", "norvoc");
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0].level, logs::Level::Warn);
  EXPECT_FALSE(cap.contains("from passing number"));
  // The largest number that fits is still requested.
  EXPECT_EQ(norvoc::initial_decoder_commands(DecoderKind::amb, false, false, "h", true, false,
                                             4294967295ULL, fixed(0, 0))
                .size(),
            1U);
}

TEST(InitialCommands, RaceResultOverTcpGetsItsSetUp) {
  logs::Capture cap("debug");
  // Time sync is switched on here, yet it leads only to a warning and adds no command to the
  // set-up.
  const CommandList list = norvoc::initial_decoder_commands(
      DecoderKind::rr, true, false, "10.0.0.5", false, false, std::nullopt, fixed(1700000000, 0));
  EXPECT_EQ(list, (CommandList{text_line("SETPROTOCOL;2.0"), text_line("GETMODE"),
                               text_line("GETTIME"), text_line("GETSTATUS"),
                               text_line("SETPUSHPASSINGS;1;0")}));
  EXPECT_EQ(list[0].size(), 17U);
  EXPECT_EQ(list[4].size(), 21U);
  const auto warns = cap.find("Timesync is not supported by RaceResult decoders", "norvoc::time_sync");
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0].level, logs::Level::Warn);
}

TEST(InitialCommands, UsbTimingBoxAndOtherKindsGetNothing) {
  // The same decoder kind behind a serial port gets no set-up lines, unlike over TCP.
  for (const char* port : {"COM4", "/dev/ttyUSB0"}) {
    EXPECT_TRUE(norvoc::initial_decoder_commands(DecoderKind::rr, false, false, port, false, false,
                                                 std::nullopt, fixed(0, 0))
                    .empty());
  }
  // Capturing starts after the serial cases, so the empty log is a statement about the call below
  // only.
  logs::Capture cap("debug");
  EXPECT_TRUE(norvoc::initial_decoder_commands(DecoderKind::vostok, true, false, "h", false, false,
                                               std::nullopt, fixed(1700000000, 0))
                  .empty());
  EXPECT_TRUE(cap.records().empty());
  const CommandList list = norvoc::initial_decoder_commands(
      DecoderKind::vostok, false, false, "h", true, true, 12, fixed(0, 0));
  EXPECT_TRUE(list.empty());
  const auto infos = cap.find(
      "requesting last passing from decoder is not implemented yet, contact us for details",
      "norvoc");
  // One message for each of the two resend flags.
  EXPECT_EQ(infos.size(), 2U);
}

// Two separate checks are covered. In UTC mode a clock before 1970 is itself refused. In local
// mode the clock may be valid while the offset pushes the sum below zero: 100 - 3,600 = -3,500.
TEST(TimeSync, ClockBeforeTheEpochIsFatal) {
  norvoc::CommandList list;
  try {
    norvoc::time_sync_command(DecoderKind::amb, true, list, fixed(-10, 0));
    FAIL() << "no panic";
  } catch (const common::Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("Epoch parse error", 0), 0U);
  }
  try {
    norvoc::time_sync_command(DecoderKind::amb, false, list, fixed(100, -3600));
    FAIL() << "no panic";
  } catch (const common::Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("Unix epoch error", 0), 0U);
  }
  // Neither failure may leave a half-built command behind.
  EXPECT_TRUE(list.empty());
}

TEST(TimeSync, LocalOffsetFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because changing the environment can invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  const auto at = system_clock::time_point(std::chrono::seconds(1700000000));
  // POSIX zone strings count hours west of UTC as positive, so "-2" lies to the east and yields
  // +7,200.
  norvoc_testing::set_env("TZ", "XYZ-2");  // two hours east of UTC, no daylight saving
  // The C library keeps the zone it has loaded, so a changed variable takes effect only after a
  // re-read.
  norvoc_testing::reread_time_zone();
  EXPECT_EQ(norvoc::local_utc_offset_seconds(at), 7200);
  norvoc_testing::set_env("TZ", "XYZ5");  // five hours west
  norvoc_testing::reread_time_zone();
  EXPECT_EQ(norvoc::local_utc_offset_seconds(at), -18000);
  // An unset TZ and an empty one mean different things, so the variable is removed if it was not
  // there before.
  if (old != nullptr) {
    norvoc_testing::set_env("TZ", saved);
  } else {
    norvoc_testing::unset_env("TZ");
  }
  norvoc_testing::reread_time_zone();
}

TEST(TimeSync, SystemSourceGivesTheLocalOffset) {
  // Whatever the machine's zone, the offset is within a day of UTC.
  const auto offset = norvoc::local_utc_offset_seconds(system_clock::now());
  // Civil time zones run from UTC-12 to UTC+14, which gives these bounds.
  EXPECT_LE(offset, 14 * 3600);
  EXPECT_GE(offset, -12 * 3600);
}

}  // namespace
