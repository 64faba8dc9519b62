/*
 * Checks the step from a message's items to passings on its own, without line splitting or
 * acknowledgements. Each table row hands prochip_passing_record a format, the raw items and the id
 * text, then compares the passings as JSON texts and, where given, looks for a log record. The
 * rows mark which bad values cost the whole passing and which only leave out a field. A separate
 * test covers the key and value map behind the V2 items.
 */
#include "norvoc/prochip/prochip_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log.hpp"

namespace norvoc::prochip {
namespace {

// A V1 item: code (7), time of day (12), 12 bytes not read, date (6), one more byte.
std::string v1_item(const std::string& code, const std::string& time_of_day, const std::string& date,
                    const std::string& tail = "0") {
  // 7 + 12 + 12 + 6 + 1 = 38 bytes, with the date starting at byte 31. The widths are not checked
  // here, so callers must pass texts of the right length; an empty tail gives the 37 bytes of the
  // too short row.
  return code + time_of_day + std::string(12, 'x') + date + tail;
}

// The first five members are given in each row; only log may be left out.
struct RecordCase {
  const char* name;
  ProchipItemFormat format;
  std::vector<std::string> items;
  // The id as text, as it stands in the message. No id and an unreadable id differ: the first
  // leaves passing_number out, the second gives 0.
  std::optional<std::string> id;
  // In item order; empty when no item gives a passing.
  std::vector<std::string> passings;  // JSON texts
  const char* log = "";               // a record expected, when not empty
};

class ProchipRecords : public ::testing::TestWithParam<RecordCase> {};

// The capture is opened before the conversion, since the records are written during it. The lists
// are compared whole, so a surplus passing or a changed order fails too.
TEST_P(ProchipRecords, ItemsToPassings) {
  const RecordCase& c = GetParam();
  logs::Capture log("debug");
  std::vector<std::string> got;
  for (const auto& p : prochip_passing_record(c.format, c.items, c.id)) got.push_back(p3::passing_to_json_text(p));
  EXPECT_EQ(got, c.passings);
  // Rows with an empty log text accept whatever is logged.
  if (*c.log) {
    EXPECT_TRUE(log.contains(c.log, "norvoc::prochip")) << c.log;
  }
}

// Short names for the table: the V1 items are cut by byte position, the V2 items are read as
// key=value pieces.
constexpr auto kV1 = ProchipItemFormat::FixedWidth;
constexpr auto kV2 = ProchipItemFormat::KeyValue;

// A V1 item with an impossible date keeps its passing without rtc_time, while a V2 item needs a
// code and a usable time: with month 13 it falls back to utc, so utc=1000 gives 00:00:01. Bad hits
// or amplitude cost only that field; 70000 is above the 16-bit limit of 65535. In the multibyte
// row the two-byte character fills bytes 6 and 7, across the end of the code, and the item still
// has 38 bytes, so it passes the length check and fails as not ASCII. The id 18446744073709551616
// is 2^64, one too many for 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, ProchipRecords,
    ::testing::Values(
        RecordCase{"v1_one_digit_hour", kV1, {v1_item("0012345", " 9:05:03.123", "230115")}, "7",
             {R"({"msg":"Passing","passing_number":7,"rtc_time":"2023-01-15T09:05:03.123+00:00","tran_code":"0012345"})"}},
        RecordCase{"v1_two_digit_hour", kV1, {v1_item("ABCDEFG", "10:20:30.456", "240229")}, "8",
             {R"({"msg":"Passing","passing_number":8,"rtc_time":"2024-02-29T10:20:30.456+00:00","tran_code":"ABCDEFG"})"}},
        RecordCase{"v1_month_13_keeps_the_passing", kV1, {v1_item("0012345", "10:20:30.000", "231315")}, "7",
             {R"({"msg":"Passing","passing_number":7,"tran_code":"0012345"})"}, "DT parsing error input is out of range"},
        RecordCase{"v1_year_69_is_2069", kV1, {v1_item("0000001", "00:00:00.000", "690101")}, "1",
             {R"({"msg":"Passing","passing_number":1,"rtc_time":"2069-01-01T00:00:00.000+00:00","tran_code":"0000001"})"}},
        RecordCase{"v1_year_70_is_1970", kV1, {v1_item("0000001", "00:00:00.000", "700101")}, "1",
             {R"({"msg":"Passing","passing_number":1,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"0000001"})"}},
        RecordCase{"v1_37_bytes_is_too_short", kV1, {v1_item("0012345", "10:20:30.000", "230115", "")}, "7", {},
             "Passing message too short 37"},
        RecordCase{"v1_multibyte_character_across_a_field_start", kV1,
             {"001234\xC3\xA9" + std::string("0:20:30.000") + std::string(12, 'x') + "230115" + "0"}, "7", {},
             "not ASCII"},
        RecordCase{"v2_code_date_time", kV2, {"c=ABC|d=230115|t=10:20:30.123|h=5|am=-61.5|dm=DEC1"}, "42",
             {R"({"msg":"Passing","decoder_id":"DEC1","passing_number":42,"rtc_time":"2023-01-15T10:20:30.123+00:00","strength":-61.5,"hits":5,"tran_code":"ABC"})"}},
        RecordCase{"v2_fraction_cut_to_millis", kV2, {"c=A|d=230115|t=10:20:30.123999"}, "1",
             {R"({"msg":"Passing","passing_number":1,"rtc_time":"2023-01-15T10:20:30.123+00:00","tran_code":"A"})"}},
        RecordCase{"v2_code_and_utc", kV2, {"c=A|utc=1673778030123"}, "2",
             {R"({"msg":"Passing","passing_number":2,"rtc_time":"2023-01-15T10:20:30.123+00:00","tran_code":"A"})"}},
        RecordCase{"v2_utc_zero", kV2, {"c=A|utc=0"}, "2",
             {R"({"msg":"Passing","passing_number":2,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"}},
        RecordCase{"v2_bad_date_then_utc", kV2, {"c=A|d=231315|t=10:20:30|utc=1000"}, "2",
             {R"({"msg":"Passing","passing_number":2,"rtc_time":"1970-01-01T00:00:01.000+00:00","tran_code":"A"})"},
             "DT parsing error"},
        RecordCase{"v2_negative_whole_seconds", kV2, {"c=A|utc=-1000"}, "2",
             {R"({"msg":"Passing","passing_number":2,"rtc_time":"1969-12-31T23:59:59.000+00:00","tran_code":"A"})"}},
        RecordCase{"v2_negative_part_second_has_no_time", kV2, {"c=A|utc=-1"}, "2", {}, "Incomplete passing record"},
        RecordCase{"v2_utc_not_a_number", kV2, {"c=A|utc=12x"}, "2", {}, "Can't parse UTC time"},
        RecordCase{"v2_utc_beyond_year_9999", kV2, {"c=A|utc=9223372036854775807"}, "2", {}, "UTC time out of range"},
        RecordCase{"v2_missing_code", kV2, {"d=230115|t=10:20:30"}, "3", {}, "Incomplete passing record"},
        RecordCase{"v2_missing_time", kV2, {"c=A|d=230115"}, "3", {}, "Incomplete passing record"},
        RecordCase{"v2_repeated_key_later_wins", kV2, {"c=A|c=B|utc=0"}, "4",
             {R"({"msg":"Passing","passing_number":4,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"B"})"}},
        RecordCase{"v2_piece_with_two_equals_is_ignored", kV2, {"c=A|utc=0|h=1=2"}, "4",
             {R"({"msg":"Passing","passing_number":4,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"}},
        RecordCase{"v2_hits_above_16_bits", kV2, {"c=A|utc=0|h=70000"}, "4",
             {R"({"msg":"Passing","passing_number":4,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"},
             "Invalid number in hits"},
        RecordCase{"v2_amplitude_nan", kV2, {"c=A|utc=0|am=nan"}, "4",
             {R"({"msg":"Passing","passing_number":4,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"},
             "Invalid number in amplitude"},
        RecordCase{"v2_values_are_not_trimmed", kV2, {"c= A |utc=0"}, "4",
             {R"({"msg":"Passing","passing_number":4,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":" A "})"}},
        RecordCase{"id_not_a_number_gives_0", kV2, {"c=A|utc=0", "c=B|utc=0"}, "x1",
             {R"({"msg":"Passing","passing_number":0,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})",
              R"({"msg":"Passing","passing_number":0,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"B"})"}},
        RecordCase{"id_above_64_bits_gives_0", kV2, {"c=A|utc=0"}, "18446744073709551616",
             {R"({"msg":"Passing","passing_number":0,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"}},
        RecordCase{"no_id_no_number", kV2, {"c=A|utc=0"}, std::nullopt,
             {R"({"msg":"Passing","rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Such pieces are not skipped but all land on one entry, so a lookup of a real key is not
// disturbed by them.
TEST(ProchipItemMap, PiecesWithoutExactlyOneEqualsGiveTheEmptyKey) {
  // "junk" has no equals sign and "x=1=2" has two, while "t=" has exactly one and is a proper key
  // with an empty value.
  const auto map = prochip_item_map("c=A|junk|x=1=2|t=");
  EXPECT_EQ(map.at("c"), "A");
  EXPECT_EQ(map.at("t"), "");
  EXPECT_EQ(map.at(""), "");
  // Four pieces give three entries, c, t and the empty key shared by the two malformed ones; x
  // never becomes a key.
  EXPECT_EQ(map.size(), 3u);
}

}  // namespace
}  // namespace norvoc::prochip
