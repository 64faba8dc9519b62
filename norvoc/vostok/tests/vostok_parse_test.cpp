/*
 * Feeds byte reads to the Vostok parser and compares the resulting passings as JSON text or as
 * objects. A parameterised table covers the contents of lines, with a new parser for each case.
 * The remaining tests cover what a parser keeps between reads: a stream cut in two, a half line
 * dropped by new_connection, and the helper that parses a single line without a stream. Captured
 * debug records show why a line gave no passing.
 */
#include "norvoc/vostok/vostok_parse.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log.hpp"

namespace norvoc::vostok {
namespace {

// One row of the table. An empty passings list means that the read must give none, and an empty
// log means that the log is not checked, not that it must be empty.
struct Case {
  const char* name;
  std::string input;                  // the bytes of one read
  std::vector<std::string> passings;  // JSON texts
  const char* log = "";               // a debug record expected, when not empty
};

// In JSON an absent field is a missing key, so the table can tell an absent transponder from one
// that is 0. The order of the passings is kept.
std::vector<std::string> json_of(const p3::DecoderOutput& out) {
  std::vector<std::string> got;
  for (const auto& p : out.passings) got.push_back(p3::passing_to_json_text(p));
  return got;
}

// The span only views the string, which must outlive its use. A temporary such as stream.substr(0,
// cut) lives until the end of the full expression, so it may be passed straight into parse but a
// span of it must not be stored.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Nine fields make a passing. Field 3 is the passing number, 4 the transponder, 5 the time, 6 the
// hits and 7 the strength; the other fields leave no trace in the JSON below.
const std::string kLine = "@\t101\t17\t123456\t1.234\t146\t40\t2\tx3DD3\r\n";
const std::string kPassing17 =
    R"({"msg":"PASSING","passing_number":17,"transponder":123456,"rtc_time":"1.234","strength":40.0,"hits":146})";
// Ten fields, one more than a passing has, so this line is skipped with a debug record.
const std::string kStatus = "#\t101\t795\t3\tx2985\t406.246\t85\t43\t2\tx67E7\r\n";

// A passing line with the given fields 3 to 7, space-separated.
std::string line(const std::string& f3, const std::string& f4, const std::string& f6 = "146",
                 const std::string& f7 = "40") {
  // The time "T" and the last field "x" are placeholders that still give a passing: the time is
  // handed on as text, and the last field need not look like the one in kLine.
  return "@ 101 " + f3 + " " + f4 + " T " + f6 + " " + f7 + " 2 x\n";
}

class VostokParse : public ::testing::TestWithParam<Case> {};

TEST_P(VostokParse, ReadToPassings) {
  const Case& c = GetParam();
  // Must exist before parse runs, or the records of that call would be missed.
  logs::Capture log("debug");
  VostokParser parser;
  const auto out = parser.parse(bytes_of(c.input));
  EXPECT_EQ(json_of(out), c.passings);
  EXPECT_TRUE(out.responses.empty());
  // Tests the first character, as the default is an empty string and not a null pointer.
  if (*c.log) {
    EXPECT_TRUE(log.contains(c.log, "norvoc::vostok")) << c.log;
  }
}

// The rows show that one bad field does not cost the passing. An unusable passing number becomes
// 0, while an unusable transponder, hits or strength is left out. A negative passing number gives
// its magnitude, and for -9223372036854775808 that is 9223372036854775808, which no signed 64-bit
// integer can hold. The case names become test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, VostokParse,
    ::testing::Values(
        Case{"tabs_and_cr_lf", kLine, {kPassing17}, ">>>@\t101\t17\t123456\t1.234\t146\t40\t2\tx3DD3"},
        Case{"lf_alone", "@\t101\t17\t123456\t1.234\t146\t40\t2\tx3DD3\n", {kPassing17}},
        Case{"start_byte_0x01_removed", "\x01" + kLine, {kPassing17}},
        Case{"blanks_around_and_between", "  @  101 17\t \t123456 1.234 146 40 2 x3DD3  \r\n", {kPassing17}},
        Case{"no_break_space_separates", "@\xC2\xA0" "101\xC2\xA0" "17 123456 1.234 146 40 2 x3DD3\n", {kPassing17}},
        Case{"status_line_has_ten_fields", kStatus, {}, "Message not passing, elements, skipping"},
        Case{"eight_fields", "@ 101 17 123456 1.234 146 40 2\n", {}, "Message not passing, elements, skipping"},
        Case{"empty_line", "\r\n", {}, "Message too short"},
        Case{"white_space_only", " \t \n", {}, "Message too short"},
        Case{"start_byte_alone", "\x01\n", {}, "Message too short"},
        Case{"two_lines_in_order", line("1", "11") + kStatus + line("2", "12"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":11,"rtc_time":"T","strength":40.0,"hits":146})",
              R"({"msg":"PASSING","passing_number":2,"transponder":12,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"negative_number_is_its_magnitude", line("-5", "1"),
             {R"({"msg":"PASSING","passing_number":5,"transponder":1,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"most_negative_number", line("-9223372036854775808", "1"),
             {R"({"msg":"PASSING","passing_number":9223372036854775808,"transponder":1,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"number_above_signed_range_is_0", line("9223372036854775808", "1"),
             {R"({"msg":"PASSING","passing_number":0,"transponder":1,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"number_plus_sign", line("+7", "1"),
             {R"({"msg":"PASSING","passing_number":7,"transponder":1,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"number_not_a_number_is_0", line("abc", "1"),
             {R"({"msg":"PASSING","passing_number":0,"transponder":1,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"number_sign_alone_is_0", line("-", "1"),
             {R"({"msg":"PASSING","passing_number":0,"transponder":1,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"transponder_max", line("1", "4294967295"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":4294967295,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"transponder_above_32_bits_absent", line("1", "4294967296"),
             {R"({"msg":"PASSING","passing_number":1,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"transponder_negative_absent", line("1", "-1"),
             {R"({"msg":"PASSING","passing_number":1,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"transponder_plus_sign", line("1", "+9"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":9,"rtc_time":"T","strength":40.0,"hits":146})"}},
        Case{"hits_above_16_bits_absent", line("1", "2", "65536"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":2,"rtc_time":"T","strength":40.0})"}},
        Case{"hits_max", line("1", "2", "65535"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":2,"rtc_time":"T","strength":40.0,"hits":65535})"}},
        Case{"strength_decimal", line("1", "2", "3", "-67.5"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":2,"rtc_time":"T","strength":-67.5,"hits":3})"}},
        Case{"strength_nan_absent", line("1", "2", "3", "NaN"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":2,"rtc_time":"T","hits":3})"}},
        Case{"strength_infinite_absent", line("1", "2", "3", "inf"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":2,"rtc_time":"T","hits":3})"}},
        Case{"strength_overflow_absent", line("1", "2", "3", "1e999"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":2,"rtc_time":"T","hits":3})"}},
        Case{"strength_not_a_number_absent", line("1", "2", "3", "x"),
             {R"({"msg":"PASSING","passing_number":1,"transponder":2,"rtc_time":"T","hits":3})"}},
        Case{"invalid_bytes_replaced_not_rejected", "@ 101 1 2\xFF 1.5\xFE 3 4 2 x\n",
             {R"({"msg":"PASSING","passing_number":1,"rtc_time":"1.5)" "\xEF\xBF\xBD" R"(","strength":4.0,"hits":3})"}},
        Case{"read_without_line_end_gives_nothing_yet", "@ 101 17 123456 1.234 146 40 2 x3DD3", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection's stream cut at every byte: every passing comes out once, whole, whatever the
// read boundaries; the pieces of a cut line are never judged as lines of their own.
TEST(VostokParser, StreamCutAtEveryByteGivesTheSameResult) {
  // Three passing lines, numbered 17, -18 and 19, with a status line after the first. The added
  // "\n" makes an empty line before the last one, and the 0x01 byte lets a cut fall between it and
  // its line.
  const std::string stream = kLine + kStatus + "\x01" + line("-18", "654321") + "\n" + line("19", "7");
  VostokParser one;
  const auto whole = one.parse(bytes_of(stream));
  // Guards the reference result: if the uncut stream gave no passings, the comparisons below could
  // agree on nothing.
  ASSERT_EQ(whole.passings.size(), 3u);
  // Both ends are included, so one of the two reads is empty at cut 0 and at the full size.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    logs::Capture log("debug");
    VostokParser parser;
    auto out = parser.parse(bytes_of(stream.substr(0, cut)));
    // The same parser takes the second read, as it holds the start of a line that was cut.
    const auto rest = parser.parse(bytes_of(stream.substr(cut)));
    out.passings.insert(out.passings.end(), rest.passings.begin(), rest.passings.end());
    EXPECT_EQ(out.passings, whole.passings) << "cut at " << cut;
    // Only the status line and the empty line are skipped, each once.
    EXPECT_EQ(log.find("Message not passing").size(), 1u) << "cut at " << cut;
    // Two records here would mean that a piece of a cut line had been judged by itself.
    EXPECT_EQ(log.find("Message too short").size(), 1u) << "cut at " << cut;
  }
}

TEST(VostokParser, UnfinishedLineOfALostConnectionIsDropped) {
  logs::Capture log("debug");
  VostokParser parser;
  // Half a line, then the connection is replaced: its rest on the new connection would make
  // nine fields with it, but must not be joined to it.
  EXPECT_TRUE(parser.parse(bytes_of(std::string("@ 101 17 123456"))).passings.empty());
  // Discards the 15 bytes held from the read above, which are the first four fields of a line.
  parser.new_connection();
  EXPECT_TRUE(log.contains("Unfinished line of 15 bytes dropped with its connection", "norvoc::vostok"));
  // The remaining five fields now stand alone and are too few for a passing.
  EXPECT_TRUE(parser.parse(bytes_of(std::string(" 1.234 146 40 2 x3DD3\r\n"))).passings.empty());
  // The parser stays usable: the next full line is parsed as usual.
  EXPECT_EQ(json_of(parser.parse(bytes_of(kLine))), std::vector<std::string>{kPassing17});
}

// The helper takes a line without its line end and gives an empty result where there is no
// passing, whereas the stream parser would hold such a text back until the end arrives.
TEST(VostokParser, SingleLineHelperMatchesTheStream) {
  const auto p = vostok_parse_line("@ 101 17 123456 1.234 146 40 2 x3DD3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p3::passing_to_json_text(*p), kPassing17);
  EXPECT_FALSE(vostok_parse_line(""));
}

}  // namespace
}  // namespace norvoc::vostok
