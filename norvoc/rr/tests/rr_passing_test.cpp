// Passing times of a RaceResult decoder under Europe/Berlin, whose offset changes on
// 2025-03-30 at 01:00Z (02:00 CET becomes 03:00 CEST) and on 2025-10-26 at 01:00Z (03:00 CEST
// becomes 02:00 CET). The clock is injected, the offsets are the platform's own: a passing
// takes the offset in force at its own local date and time, whatever the offset of "now".

#include "norvoc/rr/rr_passing.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/env.hpp"
#include "norvoc/rr/rr_parse.hpp"

namespace norvoc::rr {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Runs the test under Europe/Berlin and puts the process's own zone back afterwards.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows C runtime reads no IANA zone name from TZ";
#endif
    norvoc_testing::set_env("TZ", "Europe/Berlin");
    norvoc_testing::reread_time_zone();
  }
  void TearDown() override {
    if (saved_) {
      norvoc_testing::set_env("TZ", *saved_);
    } else {
      norvoc_testing::unset_env("TZ");
    }
    norvoc_testing::reread_time_zone();
  }

  // The platform's offsets, read at the injected "now" (seconds since 1970, UTC).
  static TimeSource at(std::int64_t now) {
    return TimeSource{[now] { return system_clock::time_point(seconds(now)); }, local_utc_offset_seconds};
  }

 private:
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

struct BerlinTimeCase {
  const char* what;
  std::int64_t now;
  const char* date;
  const char* time;
  const char* rtc_time;
};

constexpr std::int64_t kSpringChange = 1743296400;  // 2025-03-30T01:00:00Z
constexpr std::int64_t kAutumnChange = 1761440400;  // 2025-10-26T01:00:00Z

TEST_F(BerlinTime, EachPassingTakesTheOffsetOfItsOwnDateAndTime) {
  const BerlinTimeCase cases[] = {
      // Spring: clocks go forward.
      {"winter now, winter passing", kSpringChange - 1, "2025-03-30", "01:59:59.999", "2025-03-30T01:59:59.999+01:00"},
      {"winter now, summer passing", kSpringChange - 1, "2025-03-30", "03:00:00.000", "2025-03-30T03:00:00.000+02:00"},
      {"summer now, winter passing", kSpringChange, "2025-03-30", "01:59:59.999", "2025-03-30T01:59:59.999+01:00"},
      {"summer now, summer passing", kSpringChange, "2025-03-30", "03:00:00.250", "2025-03-30T03:00:00.250+02:00"},
      // 02:30 does not exist that night: read with the offset before the change (01:30Z).
      {"skipped half hour", kSpringChange, "2025-03-30", "02:30:00", "2025-03-30T02:30:00.000+01:00"},
      // Autumn: clocks go back.
      {"summer now, summer passing", kAutumnChange - 1, "2025-10-26", "01:59:00", "2025-10-26T01:59:00.000+02:00"},
      {"summer now, winter passing", kAutumnChange - 1, "2025-10-26", "03:30:00", "2025-10-26T03:30:00.000+01:00"},
      {"winter now, summer passing", kAutumnChange, "2025-10-26", "01:59:00", "2025-10-26T01:59:00.000+02:00"},
      {"winter now, winter passing", kAutumnChange, "2025-10-26", "03:30:00", "2025-10-26T03:30:00.000+01:00"},
      // 02:30 comes twice that night: the first one, still summer time.
      {"repeated half hour", kAutumnChange, "2025-10-26", "02:30:00", "2025-10-26T02:30:00.000+02:00"},
      // Across the season: a summer passing read in January and the reverse.
      {"january now, july passing", 1736938800, "2025-07-15", "12:00:00", "2025-07-15T12:00:00.000+02:00"},
      {"july now, january passing", 1752573600, "2025-01-15", "12:00:00", "2025-01-15T12:00:00.000+01:00"},
      // A decoder without a set clock: today's local date, with that date's offset.
      {"no date, winter night before the change", kSpringChange - 1800, "0000-00-00", "12:00:00",
       "2025-03-30T12:00:00.000+02:00"},
      {"no date, summer night before the change", kAutumnChange - 9000, "0000-00-00", "12:00:00",
       "2025-10-26T12:00:00.000+01:00"},
      {"no date, late evening", 1743289200 - 1800, "0000-00-00", "23:00:00",  // 2025-03-29T22:30Z
       "2025-03-29T23:00:00.000+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rr_passing_time(c.date, c.time, at(c.now)), c.rtc_time) << c.what << " at " << c.now;
  }
}

// The same through the parser: two lines read after the spring change, the first of them
// naming a passing from before it.
TEST_F(BerlinTime, ParserReadsALineWithTheOffsetOfItsPassing) {
  RrParser parser(at(kSpringChange + 60));
  const std::string lines = "1;A;2025-03-30;01:59:30;0;1;-60;x\r\n2;B;2025-03-30;03:00:30;0;1;-60;x\r\n";
  const auto out = parser.parse({reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()});
  ASSERT_EQ(out.passings.size(), 2u);
  EXPECT_EQ(out.passings[0].rtc_time, "2025-03-30T01:59:30.000+01:00");
  EXPECT_EQ(out.passings[1].rtc_time, "2025-03-30T03:00:30.000+02:00");
}

}  // namespace
}  // namespace norvoc::rr
