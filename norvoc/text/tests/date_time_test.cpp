/*
 * Checks the date-time reader, the RFC 3339 writer and the conversions between instants,
 * milliseconds, clock times and local time. A table drives the reader: each row's text is parsed
 * and, on success, written back in UTC, so one string comparison covers both the reader and the
 * writer. The other tests use fixed instants and a made-up time source with two offsets, so their
 * results don't depend on the machine's clock or zone.
 */
#include "norvoc/text/date_time.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace norvoc::text {
namespace {

// The year, month and day touch each other here, so each needs exactly two digits, while the hour
// may have one.
constexpr const char* kYyMmDd = "%y%m%d-%H:%M:%S%.3f%:z";
// Dashes part the numbers here, so month and day may have a single digit.
constexpr const char* kYmd = "%Y-%m-%d %H:%M:%S%.3f%:z";

struct Case {
  const char* name;
  const char* format;
  const char* text;
  // The instant in UTC, RFC 3339 with three fraction digits, or the error text.
  const char* expected;
};

class DateTimeParse : public ::testing::TestWithParam<Case> {};

TEST_P(DateTimeParse, ReadsExactlyWhatTheFormatDescribes) {
  const Case& c = GetParam();
  const auto r = parse_date_time(c.text, c.format);
  // Success and failure end in one string, so a row that should fail but parses shows the instant
  // it got. Offset 0 brings each success to UTC, and "<no text>" marks an instant whose year can't
  // be written.
  const std::string got =
      r ? format_rfc3339(r->at, 0, Fraction::Millis, ZeroOffset::Z).value_or("<no text>") : r.error();
  // got is a std::string, so this compares contents and not pointers; the input text is printed on
  // failure.
  EXPECT_EQ(got, c.expected) << c.text;
}

// Many rows are one small step away from a valid text. "23115-" gives year 23 and month 11, then
// "5-" where two day digits must stand, hence a character error and not a shorter date. An offset
// is subtracted to reach UTC: 12:34:56.7 at -01:30 is 14:04:56.700. The name field becomes part of
// the test's name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeParse,
    ::testing::Values(
        Case{"yymmdd", kYyMmDd, "230115-10:20:30.123+00:00", "2023-01-15T10:20:30.123Z"},
        Case{"one_digit_hour", kYyMmDd, "230115-9:05:03.5+00:00", "2023-01-15T09:05:03.500Z"},
        Case{"no_fraction", kYyMmDd, "230115-10:20:30+00:00", "2023-01-15T10:20:30.000Z"},
        Case{"long_fraction_is_cut", kYyMmDd, "230115-10:20:30.1239999999+00:00", "2023-01-15T10:20:30.123Z"},
        Case{"year_69_is_2069", kYyMmDd, "690101-00:00:00+00:00", "2069-01-01T00:00:00.000Z"},
        Case{"year_70_is_1970", kYyMmDd, "700101-00:00:00+00:00", "1970-01-01T00:00:00.000Z"},
        Case{"leap_day", kYyMmDd, "240229-12:00:00+00:00", "2024-02-29T12:00:00.000Z"},
        Case{"month_13", kYyMmDd, "231315-10:20:30+00:00", "input is out of range"},
        Case{"no_leap_day", kYyMmDd, "230229-12:00:00+00:00", "input is out of range"},
        Case{"day_0", kYyMmDd, "230100-12:00:00+00:00", "input is out of range"},
        Case{"hour_24", kYyMmDd, "230115-24:00:00+00:00", "input is out of range"},
        Case{"second_60", kYyMmDd, "230115-23:59:60+00:00", "input is out of range"},
        Case{"short_date", kYyMmDd, "23115-10:20:30+00:00", "input contains invalid characters"},
        Case{"long_date", kYyMmDd, "2301150-10:20:30+00:00", "input contains invalid characters"},
        Case{"leading_blank", kYyMmDd, "230115- 9:20:30+00:00", "input contains invalid characters"},
        Case{"dot_without_digits", kYyMmDd, "230115-10:20:30.+00:00", "input contains invalid characters"},
        Case{"three_digit_minute", kYyMmDd, "230115-10:200:30+00:00", "input contains invalid characters"},
        Case{"offset_without_colon", kYyMmDd, "230115-10:20:30+0000", "input contains invalid characters"},
        Case{"offset_z", kYyMmDd, "230115-10:20:30Z", "input contains invalid characters"},
        Case{"no_offset", kYyMmDd, "230115-10:20:30", "premature end of input"},
        Case{"trailing", kYyMmDd, "230115-10:20:30+00:00 ", "trailing input"},
        Case{"empty", kYyMmDd, "", "premature end of input"},
        Case{"ymd_with_offset", kYmd, "2024-05-01 12:34:56.789+02:00", "2024-05-01T10:34:56.789Z"},
        Case{"ymd_unpadded_month_day", kYmd, "2024-5-1 12:34:56+00:00", "2024-05-01T12:34:56.000Z"},
        Case{"ymd_short_fraction", kYmd, "2024-05-01 12:34:56.7-01:30", "2024-05-01T14:04:56.700Z"},
        Case{"ymd_two_digit_year", kYmd, "24-05-01 12:34:56+00:00", "input contains invalid characters"},
        Case{"ymd_dotted_date", kYmd, "01.05.2024 12:34:56+00:00", "input contains invalid characters"},
        Case{"ymd_time_word", kYmd, "2024-05-01 noon+00:00", "input contains invalid characters"},
        Case{"ymd_trailing_dot", kYmd, "2024-05-01 12:34:56.+00:00", "input contains invalid characters"},
        Case{"ymd_offset_hours_24", kYmd, "2024-05-01 12:34:56+24:00", "input is out of range"},
        Case{"bad_format", "%Q", "x", "bad or unsupported format string"}),
    [](const auto& info) { return std::string(info.param.name); });

// The instant is held in UTC (10:34:56.789) with the offset beside it (2 * 3600 = 7200), so both
// are needed to write the original wall-clock time again.
TEST(DateTimeParse, KeepsTheOffsetOfTheText) {
  const auto r = parse_date_time("2024-05-01 12:34:56.789+02:00", kYmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offset_seconds, 7200);
  EXPECT_EQ(format_rfc3339(*r, Fraction::Millis, ZeroOffset::Z), "2024-05-01T12:34:56.789+02:00");
}

TEST(Rfc3339, FractionAndOffsetForms) {
  const Instant t{1714594224, 0};  // 2024-05-01T20:10:24Z
  EXPECT_EQ(format_rfc3339(t, 0, Fraction::Millis, ZeroOffset::Numeric), "2024-05-01T20:10:24.000+00:00");
  EXPECT_EQ(format_rfc3339(t, 0, Fraction::Millis, ZeroOffset::Z), "2024-05-01T20:10:24.000Z");
  EXPECT_EQ(format_rfc3339(t, 7200, Fraction::Shortest, ZeroOffset::Numeric), "2024-05-01T22:10:24+02:00");
  // -19800 is -(5 * 3600 + 30 * 60). ZeroOffset::Z changes nothing here, because the offset isn't
  // zero.
  EXPECT_EQ(format_rfc3339(t, -19800, Fraction::Shortest, ZeroOffset::Z), "2024-05-01T14:40:24-05:30");
  // Half a second, one microsecond and seven nanoseconds need 3, 6 and 9 digits in turn, the
  // shortest groups that lose nothing.
  EXPECT_EQ(format_rfc3339({t.seconds, 500000000}, 0, Fraction::Shortest, ZeroOffset::Numeric),
            "2024-05-01T20:10:24.500+00:00");
  EXPECT_EQ(format_rfc3339({t.seconds, 1000}, 0, Fraction::Shortest, ZeroOffset::Numeric),
            "2024-05-01T20:10:24.000001+00:00");
  EXPECT_EQ(format_rfc3339({t.seconds, 7}, 0, Fraction::Shortest, ZeroOffset::Numeric),
            "2024-05-01T20:10:24.000000007+00:00");
  EXPECT_EQ(format_rfc3339({t.seconds, 123999999}, 0, Fraction::Millis, ZeroOffset::Numeric),
            "2024-05-01T20:10:24.123+00:00");  // cut, not rounded
}

TEST(Rfc3339, OnlyFourDigitYears) {
  // -1 ms floors to second -1 with 999 ms forward, so the fraction reads .999 on the last second
  // of 1969.
  EXPECT_EQ(format_rfc3339(instant_from_unix_millis(-1), 0, Fraction::Millis, ZeroOffset::Numeric),
            "1969-12-31T23:59:59.999+00:00");
  const auto first = parse_date_time("0000-01-01 00:00:00+00:00", kYmd);
  ASSERT_TRUE(first);
  EXPECT_TRUE(format_rfc3339(first->at, 0, Fraction::Millis, ZeroOffset::Z));
  // One second before the start of year 0 lies in year -1.
  EXPECT_FALSE(format_rfc3339({first->at.seconds - 1, 0}, 0, Fraction::Millis, ZeroOffset::Z));
  const auto last = parse_date_time("9999-12-31 23:59:59+00:00", kYmd);
  ASSERT_TRUE(last);
  EXPECT_TRUE(format_rfc3339(last->at, 0, Fraction::Millis, ZeroOffset::Z));
  EXPECT_FALSE(format_rfc3339(last->at, 3600, Fraction::Millis, ZeroOffset::Z));  // year 10000 locally
  // About 9.2e15 seconds either way, some 292 million years, so both ends must give nullopt and
  // not a wrapped year.
  EXPECT_FALSE(format_rfc3339(instant_from_unix_millis(INT64_MAX), 0, Fraction::Millis, ZeroOffset::Z));
  EXPECT_FALSE(format_rfc3339(instant_from_unix_millis(INT64_MIN), 0, Fraction::Millis, ZeroOffset::Z));
}

TEST(Instants, FromMillisAndClockTimes) {
  EXPECT_EQ(instant_from_unix_millis(0), (Instant{0, 0}));
  EXPECT_EQ(instant_from_unix_millis(1500), (Instant{1, 500000000}));
  // -1.5 s floors to -2, and half a second forward makes up the difference.
  EXPECT_EQ(instant_from_unix_millis(-1500), (Instant{-2, 500000000}));
  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  EXPECT_EQ(instant_from_time_point(tp), (Instant{1700000000, 250000000}));
  EXPECT_EQ(time_point_from_instant({1700000000, 250000000}), tp);
  // About 4.6e18 seconds, more than a 64-bit clock counting in microseconds or finer can hold.
  EXPECT_FALSE(time_point_from_instant({INT64_MAX / 2, 0}));
}

// Summer time from April to September at +02:00, otherwise +01:00, and a fixed "now".
TimeSource two_zone_time(std::chrono::system_clock::time_point now) {
  // The time is captured by value, so the lambda stays usable after this function returns.
  return TimeSource{[now] { return now; },
                    [](std::chrono::system_clock::time_point at) -> std::int64_t {
                      // The month is read in UTC, so the offset doesn't depend on itself; the
                      // changes fall at 00:00 UTC on 1 April and 1 October.
                      const auto c = civil_of(instant_from_time_point(at), 0);
                      return c.month >= 4 && c.month <= 9 ? 7200 : 3600;
                    }};
}

// Now lies in winter and the instant in summer, so taking the offset of now would give 13:00+01:00
// in place of 14:00+02:00.
TEST(LocalTime, UsesTheOffsetOfTheInstantNotOfNow) {
  const auto january = std::chrono::system_clock::time_point(std::chrono::seconds(1704110400));  // 2024-01-01T12:00Z
  const auto time = two_zone_time(january);
  const Instant summer{1719835200, 0};  // 2024-07-01T12:00:00Z
  EXPECT_EQ(local_offset_at(summer, time), 7200);
  EXPECT_EQ(format_local_rfc3339(summer, time, Fraction::Shortest, ZeroOffset::Numeric),
            "2024-07-01T14:00:00+02:00");
  const auto now = local_now(time);
  EXPECT_EQ(now.offset_seconds, 3600);
  // now.at stays the UTC instant, 12:00; only the offset passed here moves the hour to 13.
  EXPECT_EQ(civil_of(now.at, now.offset_seconds).hour, 13u);
  EXPECT_EQ(offset_text(-3600), "-01:00");
}

}  // namespace
}  // namespace norvoc::text
