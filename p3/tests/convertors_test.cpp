// Field readers, date-time text and the small text helpers.

#include "p3/convertors.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using p3::P3Field;
using p3::test::field;
using p3::test::hex;

// Microseconds in one day (86,400 s times 1,000,000), which turns the day counts of
// days_from_civil into the timestamps time_us_text takes.
constexpr std::uint64_t kDay = 86'400'000'000ull;

// The two C library calls take their arguments in opposite order and report success differently:
// gmtime_s returns 0, gmtime_r a non-null pointer. Both fill the caller's buffer, so the result
// does not depend on shared static storage.
bool utc_tm(std::time_t t, std::tm& out) {
#ifdef _WIN32
  return gmtime_s(&out, &t) == 0;
#else
  return gmtime_r(&t, &out) != nullptr;
#endif
}

// The fraction has three widths: none on a whole second, three digits on a whole millisecond, six
// otherwise. So 120,000 us past the second gives ".120", not ".12", and 1 us gives ".000001".
TEST(TimeText, Table) {
  struct Case {
    std::uint64_t us;
    const char* text;  // nullptr: absent
  };
  // Years from 10000 on are written with a plus sign and five or more digits. The rows at y10000 -
  // 1 and y10000 pin both sides of that change.
  const std::uint64_t y10000 = static_cast<std::uint64_t>(p3::days_from_civil(10000, 1, 1)) * kDay;
  // First microsecond of the year 262143, the smallest value in the table that has no text; end -
  // 1 must still give one.
  const std::uint64_t end = static_cast<std::uint64_t>(p3::days_from_civil(262143, 1, 1)) * kDay;
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1'700'000'000'123'000ull, "2023-11-14 22:13:20.123"},
      {1'700'000'000'120'000ull, "2023-11-14 22:13:20.120"},
      {1'700'000'000'000'001ull, "2023-11-14 22:13:20.000001"},
      {1'700'000'000'100'000ull, "2023-11-14 22:13:20.100"},
      {1'700'000'000'999'999ull, "2023-11-14 22:13:20.999999"},
      {1'735'732'800'000'000ull, "2025-01-01 12:00:00"},
      {1'709'164'800'000'000ull, "2024-02-29 00:00:00"},
      {951'782'400'000'000ull, "2000-02-29 00:00:00"},
      {y10000 - 1, "9999-12-31 23:59:59.999999"},
      {y10000, "+10000-01-01 00:00:00"},
      {y10000 + 1000, "+10000-01-01 00:00:00.001"},
      {end - 1, "+262142-12-31 23:59:59.999999"},
      {end, nullptr},
      {UINT64_MAX, nullptr},
  };
  for (const auto& c : cases) {
    const auto t = p3::time_us_text(c.us);
    if (c.text == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.us << " " << t.value_or("");
    } else {
      // The placeholder cannot equal a date text, so an absent result fails here with a readable
      // message.
      EXPECT_EQ(t.value_or("<absent>"), c.text) << c.us;
    }
  }
}

// Every day from 1970 to 9999 (sampled) agrees with the C library's UTC calendar; on
// Windows that calendar (gmtime_s) ends with the year 3000.
TEST(TimeText, AgreesWithGmtime) {
#ifdef _WIN32
  // The bound is exclusive, so the last sampled day still lies in the year 3000.
  const std::int64_t last_day = static_cast<std::int64_t>(p3::days_from_civil(3001, 1, 1));
#else
  const std::int64_t last_day = 2'932'896;
#endif
  // A step of 37 days is longer than a month, so the samples drift through the days of the month
  // while the loop stays near 79,000 rounds.
  for (std::int64_t day = 0; day < last_day; day += 37) {
    // 45296 is 12 * 3600 + 34 * 60 + 56. It is a whole second, so time_us_text adds no fraction
    // and its text can equal that of strftime.
    const std::uint64_t secs = static_cast<std::uint64_t>(day) * 86400 + 45296;  // 12:34:56
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ASSERT_TRUE(utc_tm(tt, tm));
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    ASSERT_EQ(p3::time_us_text(secs * 1'000'000).value_or(""), buf) << day;
    // The two calendar functions must be exact inverses, so the day number has to survive the
    // round trip through year, month and day.
    const auto d = p3::civil_from_days(day);
    ASSERT_EQ(p3::days_from_civil(d.year, d.month, d.day), day);
  }
}

// The integers are little-endian and a reader uses only the first bytes it needs: from the nine
// bytes of field 0x01 the 16-bit reader takes 01 02 and gives 0x0201.
TEST(FieldReaders, IntegerReaders) {
  logs::Capture cap("debug");
  const std::vector<P3Field> fields = {
      field(0x01, "01 02 03 04 05 06 07 08 09"), field(0x02, ""), field(0x02, "07"), field(0x03, "FF"),
      field(0x04, "01 02 03"),
  };
  EXPECT_EQ(p3::field_u8(fields, 0x01), 0x01);
  EXPECT_EQ(p3::field_u16(fields, 0x01), 0x0201);
  EXPECT_EQ(p3::field_u32(fields, 0x01), 0x04030201u);
  EXPECT_EQ(p3::field_u64(fields, 0x01), 0x0807060504030201ull);
  EXPECT_TRUE(cap.records().empty());

  // Missing, and a first field with LEN 0 (the second one is never looked at).
  for (std::uint8_t tof : {0x02, 0x09}) {
    // Field 0x02 occurs twice, first empty and then with 07. A reader that went on to the second
    // one would return 7 here. 0x09 is not in the list at all.
    EXPECT_FALSE(p3::field_u8(fields, tof)) << int(tof);
    EXPECT_FALSE(p3::field_u16(fields, tof));
    EXPECT_FALSE(p3::field_u32(fields, tof));
    EXPECT_FALSE(p3::field_u64(fields, tof));
    EXPECT_FALSE(p3::field_hex_id(fields, tof));
    EXPECT_FALSE(p3::field_text(fields, tof));
    EXPECT_FALSE(p3::field_time_us_text(fields, tof));
  }
  EXPECT_TRUE(cap.records().empty());

  // Short data: u32 absent silently, u16 and u64 warn and give 0.
  EXPECT_FALSE(p3::field_u32(fields, 0x04));
  EXPECT_FALSE(p3::field_hex_id(fields, 0x04));
  EXPECT_TRUE(cap.records().empty());
  // The result is a present 0, not an absent value, so only the warning tells a short field from a
  // real zero.
  EXPECT_EQ(p3::field_u16(fields, 0x03), 0);
  EXPECT_TRUE(cap.contains("Invalid field value for word `failed to fill whole buffer`",
                           "p3::convertors"));
  EXPECT_EQ(p3::field_u64(fields, 0x04), 0u);
  EXPECT_TRUE(cap.contains("Invalid field value for qword `failed to fill whole buffer`",
                           "p3::convertors"));
  for (const auto& r : cap.records()) EXPECT_EQ(r.level, logs::Level::Warn);
}

// The readers accept owned fields and views alike, and both forms of the same bytes must give the
// same answer.
TEST(FieldReaders, ViewsMatchOwnedFields) {
  const std::vector<P3Field> fields = {field(0x01, "E5 87 0A 00"), field(0x02, "41 42")};
  std::vector<p3::P3FieldView> views;
  for (const auto& x : fields) views.push_back({x.tof, x.len, x.data});
  EXPECT_EQ(p3::field_hex_id(views, 0x01), p3::field_hex_id(fields, 0x01));
  EXPECT_EQ(p3::field_text(views, 0x02), "AB");
  EXPECT_EQ(p3::field_u16(views, 0x02), 0x4241);
}

// Ids are upper-case hex padded to six digits, and longer values keep all eight. The wire bytes E5
// 87 0A 00 are little-endian 0x000A87E5 and so read "0A87E5".
TEST(FieldReaders, HexId) {
  EXPECT_EQ(p3::hex_id_text(0x000A87E5), "0A87E5");
  EXPECT_EQ(p3::hex_id_text(0x12345678), "12345678");
  EXPECT_EQ(p3::hex_id_text(0), "000000");
  EXPECT_EQ(p3::hex_id_text(0xFFFFFFFF), "FFFFFFFF");
  EXPECT_EQ(p3::field_hex_id(std::vector<P3Field>{field(0x81, "E5 87 0A 00")}, 0x81), "0A87E5");
}

// Bytes that are not well-formed UTF-8 give the text "---" rather than an absent value.
TEST(FieldReaders, Text) {
  struct Case {
    const char* data;
    const char* text;
  };
  const Case cases[] = {
      {"46 4C 2D 39 34", "FL-94"},
      {"FF FE", "---"},
      {"C3 A9", "\xC3\xA9"},           // é
      {"C0 80", "---"},                // overlong
      {"ED A0 80", "---"},             // surrogate
      {"F4 90 80 80", "---"},          // above U+10FFFF
      {"E2 82", "---"},                // cut
      {"F0 9F 98 80", "\xF0\x9F\x98\x80"},
      {"00 41", std::string_view("\0A", 2).data()},
  };
  for (const auto& c : cases) {
    const auto got = p3::field_text(std::vector<P3Field>{field(0x0A, c.data)}, 0x0A);
    ASSERT_TRUE(got) << c.data;
    // A C string stops at the zero byte, so c.text would compare as empty here. This row needs a
    // std::string built with an explicit length of 2.
    if (std::string_view(c.data) == "00 41") {
      EXPECT_EQ(*got, std::string("\0A", 2));
    } else {
      EXPECT_EQ(*got, c.text) << c.data;
    }
  }
}

TEST(FieldReaders, TimeFallsBackToSecondField) {
  // Four bytes are too few for a 64-bit time, so the reader must move on to field 0x10.
  const std::vector<P3Field> fields = {field(0x04, "01 02 03 04"),
                                       field(0x10, "00 40 1E 18 24 0A 06 00")};
  EXPECT_EQ(p3::field_time_text(fields, 0x04, 0x10), "2023-11-14 22:13:20");
  // A time of zero is a real value, 1970-01-01, and must not trigger the fallback.
  const std::vector<P3Field> both = {field(0x04, "00 00 00 00 00 00 00 00"),
                                     field(0x10, "00 40 1E 18 24 0A 06 00")};
  EXPECT_EQ(p3::field_time_text(both, 0x04, 0x10), "1970-01-01 00:00:00");
  // The all-ones time is past the last year that has a text, and there is no second field to fall
  // back to.
  const std::vector<P3Field> none = {field(0x04, "FF FF FF FF FF FF FF FF")};
  EXPECT_FALSE(p3::field_time_text(none, 0x04, 0x10));
}

}  // namespace

namespace {

TEST(TimeText, LastDayConstant) {
  EXPECT_EQ(p3::days_from_civil(262142, 12, 31), 95'026'236);
  // Alternating days give the right date each time (the date of the last call is reused).
  EXPECT_EQ(p3::time_us_text(0), "1970-01-01 00:00:00");
  EXPECT_EQ(p3::time_us_text(kDay), "1970-01-02 00:00:00");
  // Going back one microsecond crosses into the previous day, so a reused date that is not checked
  // against the new day would show 1970-01-02 here.
  EXPECT_EQ(p3::time_us_text(kDay - 1), "1970-01-01 23:59:59.999999");
}

}  // namespace
