// Local date-time texts to epoch milliseconds, read under UTC and under Europe/Berlin, whose
// offset changes with daylight saving.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/bridge.hpp"
#include "p3/local_time.hpp"

namespace {

void set_tz(const char* value) {
#ifdef _WIN32
  _putenv_s("TZ", value == nullptr ? "" : value);
  _tzset();
#else
  if (value == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", value, 1);
  }
  ::tzset();
#endif
}

// Runs the test under one time zone and puts the process's own back afterwards.
class TimeZone : public ::testing::Test {
 protected:
  void use(const char* zone) { set_tz(zone); }
  void TearDown() override { set_tz(saved_ ? saved_->c_str() : nullptr); }

 private:
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

struct Case {
  const char* text;
  const char* millis;
};

void expect_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(p3::time_text_to_millis(c.text), c.millis) << c.text;
}

TEST_F(TimeZone, UtcTable) {
  use("UTC");
  expect_table({
      {"1970-01-01 00:00:00.000", "0"},
      {"2025-01-01 12:00:00", "1735732800000"},
      {"2025-01-01 12:00:00.000", "1735732800000"},
      {"2025-01-01 12:00:00.5", "1735732800500"},
      {"2025-01-01 12:00:00.1239", "1735732800123"},
      {"2025-01-01 12:00:00.123999999999", "1735732800123"},
      {"2025-01-01 12:00:00.05", "1735732800050"},
      {"2024-02-29 00:00:00", "1709164800000"},
      {"2025-1-2 3:04:05", "1735787045000"},
      {"1969-12-31 23:59:59.999", "-1"},
      {"+10000-01-01 00:00:00", "253402300800000"},
      {"0000-01-01 00:00:00", "-62167219200000"},
  });
}

TEST_F(TimeZone, UnreadableTextsGiveZero) {
  use("UTC");
  for (const char* text :
       {"", "2025", "2025-01-01", "2025-01-01 12:00", "2025-01-01 12:00:00.",
        "2025-02-30 10:00:00.000", "2023-02-29 00:00:00", "2025-13-01 00:00:00",
        "2025-00-01 00:00:00", "2025-01-00 00:00:00", "2025-01-01 24:00:00",
        "2025-01-01 12:60:00", "2025-01-01 12:00:60", "2025-01-01T12:00:00.000",
        "2025-01-01 12:00:00.000+01:00", "2025-01-01 12:00:00.000 +01:00",
        "2025-01-01 12:00:00Z", " 2025-01-01 12:00:00", "2025-01-01  12:00:00",
        "2025-01-01 12:00:00 ", "2025-0a-01 12:00:00", "12025-01-01 00:00:00",
        "+262144-01-01 00:00:00", "2025-001-01 00:00:00"}) {
    EXPECT_EQ(p3::time_text_to_millis(text), "0") << text;
  }
}

TEST_F(TimeZone, FailureIsLogged) {
  use("UTC");
  logs::Capture capture;
  EXPECT_EQ(p3::time_text_to_millis("2025-02-30 10:00:00"), "0");
  EXPECT_EQ(p3::time_text_to_millis("2025-01-01T10:00:00"), "0");
  EXPECT_EQ(p3::time_text_to_millis("2025-01-01 10:00:00x"), "0");
  EXPECT_EQ(p3::time_text_to_millis("2025-01-01"), "0");
  EXPECT_TRUE(capture.contains("input is out of range", "p3"));
  EXPECT_TRUE(capture.contains("input contains invalid characters", "p3"));
  EXPECT_TRUE(capture.contains("trailing input", "p3"));
  EXPECT_TRUE(capture.contains("premature end of input", "p3"));
}

// The offset in force at the named date counts, not today's: winter and summer dates are an
// hour apart whatever the date of the run.
TEST_F(TimeZone, BerlinTable) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows C runtime reads no IANA zone name from TZ";
#endif
  use("Europe/Berlin");
  expect_table({
      {"1970-01-01 00:00:00.000", "-3600000"},
      {"2025-01-15 12:00:00", "1736938800000"},
      {"2025-07-15 12:00:00", "1752573600000"},
      {"2025-07-15 12:00:00.250", "1752573600250"},
      // Clocks go forward at 02:00: the skipped half hour is read with the winter offset.
      {"2025-03-30 02:30:00", "1743298200000"},
      // Clocks go back at 03:00: of the two 02:30, the first (summer time) is taken.
      {"2025-10-26 02:30:00", "1761438600000"},
      {"2025-10-26 03:30:00", "1761445800000"},
  });
}

TEST_F(TimeZone, OffsetAt) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows C runtime reads no IANA zone name from TZ";
#endif
  use("Europe/Berlin");
  EXPECT_EQ(p3::utc_offset_at(1736938800), 3600);
  EXPECT_EQ(p3::utc_offset_at(1752573600), 7200);
  use("UTC");
  EXPECT_EQ(p3::utc_offset_at(1752573600), 0);
}

}  // namespace
