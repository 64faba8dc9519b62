/*
 * Checks the RaceResult line handling at two levels. Table cases give single lines to
 * rr_handle_line and compare the passing, as JSON text, and the exact log records. The remaining
 * tests follow state over several lines: the one-time operation-mode warning, a stream cut at any
 * byte, and a connection lost in the middle of a line. Clock and UTC offset are fixed throughout,
 * so expected times are plain constants, and full_line and full_json build matching input and
 * output from the same defaults.
 */
#include "norvoc/rr/rr_parse.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "norvoc/rr/rr_passing.hpp"
#include "norvoc/text/utf8.hpp"

namespace norvoc::rr {
namespace {

// 2025-03-07T23:30:00Z: already 2025-03-08 at +02:00, still 2025-03-07 at -05:30.
constexpr std::int64_t kNow = 1741390200;

// The offset is the same for every instant, so results depend neither on the machine's time zone
// nor on daylight-saving changes.
TimeSource fixed_time(std::int64_t offset_seconds) {
  return TimeSource{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); },
                    [offset_seconds](std::chrono::system_clock::time_point) { return offset_seconds; }};
}

// A view, not a copy: the string must outlive the span. A temporary passed inside a parse(...)
// call is fine, as it lives until the end of that full expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Comparing JSON texts also shows which optional fields are absent, since those are left out of
// the text, and gives readable output when a case fails.
std::vector<std::string> json_of(const p3::DecoderOutput& out) {
  std::vector<std::string> got;
  for (const auto& p : out.passings) got.push_back(p3::passing_to_json_text(p));
  return got;
}

// A passing line of 17 fields.
std::string full_line(const std::string& number, const std::string& date, const std::string& time,
                      const std::string& hits = "3", const std::string& rssi = "-67.5",
                      const std::string& voltage = "3.1", const std::string& temperature = "25") {
  // Positions count from 0: number 0, code 1, date 2, time 3, hits 5, RSSI 6, loop "2" at 10,
  // resend "1" at 11, voltage 13, temperature 14, decoder id 16. The "x" fields and the "0" at 4
  // are filler that must not show up in the passing.
  return number + ";ABC123;" + date + ";" + time + ";0;" + hits + ";" + rssi + ";x;x;x;2;1;x;" + voltage + ";" +
         temperature + ";x;BOX1";
}

// The JSON of a passing of full_line.
std::string full_json(const std::string& number, const std::string& rtc, const std::string& hits = "3",
                      const std::string& strength = "-67.5", const std::string& voltage = "31.0",
                      const std::string& temperature = "25") {
  // Numbers are passed as text, so a case states the exact digits expected, such as a 64-bit
  // maximum or "-52.77799987792969". The default voltage is "31.0" because full_line sends "3.1"
  // and the parser drops the point. Decoder id, code, loop and resend are fixed here just as they
  // are in full_line.
  return R"({"msg":"PASSING","decoder_id":"BOX1","passing_number":)" + number + R"(,"rtc_time":")" + rtc +
         R"(","strength":)" + strength + R"(,"hits":)" + hits + R"(,"resend":true,"tran_code":"ABC123","voltage":)" +
         voltage + R"(,"temperature":)" + temperature + R"(,"loop_id":"2"})";
}

// What the default full_line gives for number 15 at the default offset of 7200 seconds; several
// spellings of the same line must arrive at it.
const std::string kExampleJson = full_json("15", "2024-05-01T12:34:56.789+02:00");

// One row of the tables below. An empty `passings` means that the line must give none, and an
// empty `log` that nothing may be logged beyond the ">>> " record of the line itself.
struct Case {
  // Becomes part of the test's name, so it must be unique within its suite and made of letters,
  // digits and underscores only.
  const char* name;
  std::string line;                   // one line, without its line end
  std::vector<std::string> passings;  // JSON texts (at most one)
  std::vector<std::string> log = {};  // records expected, as "LEVEL text"
  std::int64_t offset = 7200;         // the converter's local offset
};

class RrHandleLine : public ::testing::TestWithParam<Case> {};

// Gives the "LEVEL text" form used in Case::log, for example "WARN Operation mode not activated".
std::string level_text(const logs::Record& r) { return std::string(logs::level_name(r.level)) + " " + r.message; }

TEST_P(RrHandleLine, LineToPassingAndRecords) {
  const Case& c = GetParam();
  logs::Capture log("debug");
  // With mode_tested already true the one-time check is skipped; a fresh state would add a warning
  // to each case whose line is no reply.
  RrSessionState state{true, true};  // no operation-mode warning here
  p3::DecoderOutput out;
  if (auto p = rr_handle_line(state, c.line, fixed_time(c.offset))) out.passings.push_back(*p);
  EXPECT_EQ(json_of(out), c.passings);
  std::vector<std::string> records;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.target, "norvoc::rr");
    // rfind from position 0 can match only at the start, so this is a "starts with" test. The echo
    // of the line is left out here and checked on its own below.
    if (r.message.rfind(">>> ", 0) != 0) records.push_back(level_text(r));
  }
  // Compares the whole list, so an extra, missing or reordered record fails the case.
  EXPECT_EQ(records, c.log);
  // An empty line returns before the echo is logged, so there is none to look for. The others are
  // compared in decoded form, where an invalid byte has become U+FFFD.
  if (!c.line.empty()) {
    EXPECT_TRUE(log.contains(">>> " + text::decode_utf8_lossy(c.line))) << "the line is logged as received";
  }
}

// Lines that must give no passing: recognised replies, and lines too short or unknown.
// "SETPUSHPASSINGS;0;0" is neither "ERROR" nor starts with "1;", so it gets the third answer.
// "seven_fields" is one field short of kPassingFieldsMin, the near miss to "eight_fields" in the
// next table. The lower-case "getstatus;1" matches no reply pattern and ends as an unknown message
// with its two fields.
INSTANTIATE_TEST_SUITE_P(
    Replies, RrHandleLine,
    ::testing::Values(
        Case{"setprotocol", "SETPROTOCOL;2.0", {}, {}},
        Case{"push_enabled", "SETPUSHPASSINGS;1;0", {}, {"DEBUG setpushmode response 1;0", "DEBUG Push mode enabled"}},
        Case{"push_error", "SETPUSHPASSINGS;ERROR", {},
             {"DEBUG setpushmode response ERROR", "WARN PUSH mode not enabled. Restart NORVOC"}},
        Case{"push_other", "SETPUSHPASSINGS;0;0", {},
             {"DEBUG setpushmode response 0;0",
              "WARN Invalid response for set push mode; connection might be invalid"}},
        Case{"time_not_set", "GETTIME;0000-00-00;00:00:00", {},
             {"INFO Decoder time: 0000-00-00 00:00:00", "ERROR Decoder has no time set"}},
        Case{"time_set", "GETTIME;2024-05-01;12:00:00;x", {}, {"INFO Decoder time: 2024-05-01 12:00:00"}},
        Case{"status", "GETSTATUS;1;2;3", {}, {"DEBUG getstatus response 1;2;3"}},
        Case{"operation_mode", "GETMODE;OPERATION", {}, {}},
        Case{"one_byte", "x", {}, {"DEBUG message too short"}},
        Case{"empty_line_skipped_silently", "", {}, {}},
        Case{"three_fields", "A;B;C", {}, {"DEBUG Unknown message: A;B;C"}},
        Case{"seven_fields", "15;ABC;2024-05-01;12:34:56.789;0;3;-67", {},
             {"DEBUG Unknown message: 15;ABC;2024-05-01;12:34:56.789;0;3;-67"}},
        Case{"reply_names_are_case_sensitive", "getstatus;1", {}, {"DEBUG Unknown message: getstatus;1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines that must give a passing, even when single fields can't be read. For "0000" dates the
// fixed clock, 23:30 UTC on 7 March, is 01:30 on 8 March at +7200 seconds but 18:00 on 7 March at
// -19800. Out-of-range numbers become 0 rather than being clamped: 70000 exceeds 65535 for hits,
// and 128 exceeds 127 for temperature while -128 still fits. "hash_p_eight_fields" counts "#P"
// among its eight, so the RSSI is its last field. Voltage "12.5" is read as "125", hence 125.0.
INSTANTIATE_TEST_SUITE_P(
    Passings, RrHandleLine,
    ::testing::Values(
        Case{"hash_p_example", "#P;" + full_line("15", "2024-05-01", "12:34:56.789"), {kExampleJson}},
        Case{"number_first_example", full_line("15", "2024-05-01", "12:34:56.789"), {kExampleJson}},
        Case{"eight_fields", "15;ABC;2024-05-01;12:34:56.789;0;3;-67;x",
             {R"({"msg":"PASSING","passing_number":15,"rtc_time":"2024-05-01T12:34:56.789+02:00","strength":-67.0,"hits":3,"tran_code":"ABC"})"}},
        Case{"hash_p_eight_fields", "#P;15;ABC;2024-05-01;12:34:56;0;3;-67",
             {R"({"msg":"PASSING","passing_number":15,"rtc_time":"2024-05-01T12:34:56.000+02:00","strength":-67.0,"hits":3,"tran_code":"ABC"})"}},
        Case{"empty_fields_count", ";;;;;;;",
             {R"({"msg":"PASSING","passing_number":0,"rtc_time":"1970-01-01T00:00:00.000Z","strength":0.0,"hits":0,"tran_code":""})"}},
        Case{"empty_optional_fields", "1;A;2024-05-01;12:34:56;;;;;;;;;;;;;",
             {R"({"msg":"PASSING","decoder_id":"","passing_number":1,"rtc_time":"2024-05-01T12:34:56.000+02:00","strength":0.0,"hits":0,"resend":false,"tran_code":"A","voltage":0.0,"temperature":0,"loop_id":""})"}},
        Case{"simulator_line", "1;17;2024-05-01;12:34:56.789;888;4;-52.778000;38cd1c;0;;;;;;;;0A87E5",
             {R"({"msg":"PASSING","decoder_id":"0A87E5","passing_number":1,"rtc_time":"2024-05-01T12:34:56.789+02:00","strength":-52.77799987792969,"hits":4,"resend":false,"tran_code":"17","voltage":0.0,"temperature":0,"loop_id":""})"}},
        Case{"fields_beyond_16_ignored", full_line("15", "2024-05-01", "12:34:56.789") + ";more;and more",
             {kExampleJson}},
        Case{"date_0000_is_local_today", full_line("15", "0000-00-00", "12:34:56.789"),
             {full_json("15", "2025-03-08T12:34:56.789+02:00")}},
        Case{"date_0000_is_local_today_west", full_line("15", "0000-00-00", "12:34:56.789"),
             {full_json("15", "2025-03-07T12:34:56.789-05:30")}, {}, -19800},
        Case{"zero_offset_is_z", full_line("15", "2024-05-01", "12:34:56.789"),
             {full_json("15", "2024-05-01T12:34:56.789Z")}, {}, 0},
        Case{"time_without_fraction", full_line("15", "2024-05-01", "12:34:56"),
             {full_json("15", "2024-05-01T12:34:56.000+02:00")}},
        Case{"one_fraction_digit", full_line("15", "2024-05-01", "12:34:56.7"),
             {full_json("15", "2024-05-01T12:34:56.700+02:00")}},
        Case{"four_fraction_digits_cut", full_line("15", "2024-05-01", "12:34:56.7899"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00")}},
        Case{"time_noon", full_line("15", "2024-05-01", "noon"), {full_json("15", "1970-01-01T00:00:00.000Z")}},
        Case{"time_point_without_digits", full_line("15", "2024-05-01", "12:34:56."),
             {full_json("15", "1970-01-01T00:00:00.000Z")}},
        Case{"date_with_points", full_line("15", "01.05.2024", "12:34:56"),
             {full_json("15", "1970-01-01T00:00:00.000Z")}},
        Case{"date_not_in_calendar", full_line("15", "2023-02-29", "12:34:56"),
             {full_json("15", "1970-01-01T00:00:00.000Z")}},
        Case{"number_plus_sign", full_line("+15", "2024-05-01", "12:34:56.789"), {kExampleJson}},
        Case{"number_negative_is_0", full_line("-15", "2024-05-01", "12:34:56.789"),
             {full_json("0", "2024-05-01T12:34:56.789+02:00")}},
        Case{"number_abc_is_0", full_line("abc", "2024-05-01", "12:34:56.789"),
             {full_json("0", "2024-05-01T12:34:56.789+02:00")}},
        Case{"number_max", full_line("18446744073709551615", "2024-05-01", "12:34:56.789"),
             {full_json("18446744073709551615", "2024-05-01T12:34:56.789+02:00")}},
        Case{"number_above_64_bits_is_0", full_line("18446744073709551616", "2024-05-01", "12:34:56.789"),
             {full_json("0", "2024-05-01T12:34:56.789+02:00")}},
        Case{"hits_above_16_bits_is_0", full_line("15", "2024-05-01", "12:34:56.789", "70000"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "0")}},
        Case{"rssi_single_precision", full_line("15", "2024-05-01", "12:34:56.789", "3", "-52.778000"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "3", "-52.77799987792969")}},
        Case{"rssi_nan_is_0", full_line("15", "2024-05-01", "12:34:56.789", "3", "NaN"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "3", "0.0")}},
        Case{"rssi_infinite_is_0", full_line("15", "2024-05-01", "12:34:56.789", "3", "-inf"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "3", "0.0")}},
        Case{"rssi_overflow_is_0", full_line("15", "2024-05-01", "12:34:56.789", "3", "1e39"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "3", "0.0")}},
        Case{"voltage_points_removed", full_line("15", "2024-05-01", "12:34:56.789", "3", "-67.5", "12.5"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "3", "-67.5", "125.0")}},
        Case{"voltage_nan_is_0", full_line("15", "2024-05-01", "12:34:56.789", "3", "-67.5", "nan"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "3", "-67.5", "0.0")}},
        Case{"temperature_negative", full_line("15", "2024-05-01", "12:34:56.789", "3", "-67.5", "3.1", "-128"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "3", "-67.5", "31.0", "-128")}},
        Case{"temperature_above_8_bits_is_0", full_line("15", "2024-05-01", "12:34:56.789", "3", "-67.5", "3.1", "128"),
             {full_json("15", "2024-05-01T12:34:56.789+02:00", "3", "-67.5", "31.0", "0")}},
        Case{"resend_only_when_exactly_1", "1;A;2024-05-01;12:34:56;0;0;0;x;x;x;L; 1",
             {R"({"msg":"PASSING","passing_number":1,"rtc_time":"2024-05-01T12:34:56.000+02:00","strength":0.0,"hits":0,"resend":false,"tran_code":"A","loop_id":"L"})"}},
        Case{"tab_and_no_break_space_stay_in_a_field", "1;A\tB\xC2\xA0" "C;2024-05-01;12:34:56;0;0;0;x",
             {R"({"msg":"PASSING","passing_number":1,"rtc_time":"2024-05-01T12:34:56.000+02:00","strength":0.0,"hits":0,"tran_code":"A\tB)" "\xC2\xA0" R"(C"})"}},
        Case{"blank_around_a_number_is_not_a_number", "1;A;2024-05-01;12:34:56;0; 3;0;x",
             {R"({"msg":"PASSING","passing_number":1,"rtc_time":"2024-05-01T12:34:56.000+02:00","strength":0.0,"hits":0,"tran_code":"A"})"}},
        Case{"invalid_bytes_replaced", "1;A\xFF;2024-05-01;12:34:56;0;0;0;x",
             {R"({"msg":"PASSING","passing_number":1,"rtc_time":"2024-05-01T12:34:56.000+02:00","strength":0.0,"hits":0,"tran_code":"A)" "\xEF\xBF\xBD" R"("})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks the session state through three orders of events: a passing before any mode reply, the
// mode reply first, and a GETMODE answer that isn't OPERATION. Each block has its own capture and
// state, so a warning from one can't satisfy or spoil the checks of another.
TEST(RrSession, OperationModeWarningAtTheFirstUnrecognisedLineOnly) {
  const std::string passing = full_line("1", "2024-05-01", "12:00:00");
  {
    logs::Capture log("debug");
    RrSessionState state;
    EXPECT_FALSE(rr_handle_line(state, "GETSTATUS;ok", fixed_time(0)));
    EXPECT_EQ(state, (RrSessionState{std::nullopt, false})) << "a reply does not test the mode";
    // The missing operation mode only causes a warning; the passing itself is still delivered,
    // both times.
    EXPECT_TRUE(rr_handle_line(state, passing, fixed_time(0)));
    EXPECT_TRUE(rr_handle_line(state, passing, fixed_time(0)));
    EXPECT_EQ(log.find("Operation mode not activated", "norvoc::rr").size(), 1u);
    // The check marks itself as done but leaves operation_mode unset: nothing was learnt about the
    // mode, only that no reply had come.
    EXPECT_EQ(state, (RrSessionState{std::nullopt, true}));
    // A later operation-mode reply is noted but warns nothing more.
    EXPECT_FALSE(rr_handle_line(state, "GETMODE;OPERATION;x", fixed_time(0)));
    EXPECT_EQ(state, (RrSessionState{true, true}));
  }
  {
    logs::Capture log("debug");
    RrSessionState state;
    // The reply returns no passing but sets operation_mode, so the check at the next line finds it
    // true and stays silent.
    EXPECT_FALSE(rr_handle_line(state, "GETMODE;OPERATION", fixed_time(0)));
    EXPECT_TRUE(rr_handle_line(state, passing, fixed_time(0)));
    EXPECT_FALSE(log.contains("Operation mode not activated"));
    EXPECT_EQ(state, (RrSessionState{true, true}));
  }
  {
    logs::Capture log("debug");
    RrSessionState state;
    EXPECT_FALSE(rr_handle_line(state, "GETMODE;TIMING", fixed_time(0)));  // unrecognised: tests the mode
    // Both records come from the same line: the mode check runs first, then the line fails the
    // field count with its two fields.
    EXPECT_TRUE(log.contains("Operation mode not activated"));
    EXPECT_TRUE(log.contains("Unknown message: GETMODE;TIMING"));
  }
}

// Every set-up reply, then three passings in different dress: number first, "#P" first after an
// empty line, and a "0000" date ended by a bare "\n" instead of "\r\n". The last line end is
// needed, since a line without one would stay in the assembler and passing 17 would not come out.
const std::string kStream =
    "SETPROTOCOL;2.0\r\nGETMODE;OPERATION\r\nGETTIME;2024-05-01;12:00:00\r\nGETSTATUS;ok\r\n"
    "SETPUSHPASSINGS;1;0\r\n" +
    full_line("15", "2024-05-01", "12:34:56.789") + "\r\n\r\n#P;" + full_line("16", "2024-05-01", "12:34:57") +
    "\r\n" + full_line("17", "0000-00-00", "01:02:03.4") + "\n";

// A connection's stream cut at every byte: every passing comes out once, whole; the pieces of
// a cut line are never judged as lines of their own.
TEST(RrParser, StreamCutAtEveryByteGivesTheSameResult) {
  // The uncut stream is the reference for all the cuts, so it is first compared with written-out
  // results; ASSERT stops the test there if the reference itself is wrong.
  RrParser one(fixed_time(7200));
  const auto whole = one.parse(bytes_of(kStream));
  ASSERT_EQ(json_of(whole),
            (std::vector<std::string>{kExampleJson, full_json("16", "2024-05-01T12:34:57.000+02:00"),
                                      full_json("17", "2025-03-08T01:02:03.400+02:00")}));
  EXPECT_TRUE(whole.responses.empty());
  // Both ends are included: cut 0 and cut size() make one of the two reads empty. The cuts in
  // between also fall between "\r" and "\n" and inside the "#P" marker.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    logs::Capture log("debug");
    // A new parser for each cut, as leftover bytes or an operation mode noted earlier would hide a
    // failure.
    RrParser parser(fixed_time(7200));
    auto out = parser.parse(bytes_of(kStream.substr(0, cut)));
    const auto rest = parser.parse(bytes_of(kStream.substr(cut)));
    out.passings.insert(out.passings.end(), rest.passings.begin(), rest.passings.end());
    EXPECT_EQ(out.passings, whole.passings) << "cut at " << cut;
    // The next three checks catch pieces judged alone. A fragment such as "SETPROT" is no reply,
    // so it would be logged as unknown, and before the GETMODE reply it would also set off the
    // mode warning.
    EXPECT_FALSE(log.contains("Unknown message")) << "cut at " << cut;
    EXPECT_FALSE(log.contains("Operation mode not activated")) << "cut at " << cut;
    // "SETPUSHPASSINGS;1" cut off before its ";0" would match the reply pattern but not start with
    // "1;", giving this warning.
    EXPECT_FALSE(log.contains("Invalid response")) << "cut at " << cut;
    EXPECT_EQ(parser.state(), (RrSessionState{true, true})) << "cut at " << cut;
  }
}

// The passing is cut after its sixth field. Glued together, the two pieces would make 12 fields
// and pass for a real line, so new_connection has to drop the first one.
TEST(RrParser, ALostConnectionDropsItsUnfinishedLineButKeepsTheSession) {
  logs::Capture log("debug");
  RrParser parser(fixed_time(7200));
  // Only the GETMODE line is complete here; the 34 bytes from "15" to the "3" wait in the
  // assembler.
  EXPECT_TRUE(parser.parse(bytes_of(std::string("GETMODE;OPERATION\r\n15;ABC;2024-05-01;12:34:56.789;0;3"))).passings.empty());
  parser.new_connection();
  EXPECT_TRUE(log.contains("Unfinished line of 34 bytes dropped with its connection", "norvoc::rr"));
  // The rest of the cut line arrives on the new connection: judged alone, it is no passing.
  EXPECT_TRUE(parser.parse(bytes_of(std::string(";-67;x;x;x;2;1\r\n"))).passings.empty());
  // The leftover piece had 7 fields, one too few for a passing. It must not disturb the next line,
  // which is read whole.
  EXPECT_EQ(json_of(parser.parse(bytes_of(full_line("15", "2024-05-01", "12:34:56.789") + "\r\n"))),
            std::vector<std::string>{kExampleJson});
  // The mode was reported on the first connection and the check ran on the second, at the leftover
  // piece. Had the state been cleared in between, operation_mode would be unset here and the
  // warning logged.
  EXPECT_EQ(parser.state(), (RrSessionState{true, true}));
  EXPECT_FALSE(log.contains("Operation mode not activated"));
}

// Recognised replies are used up by the parser: they neither count as passings nor make it write
// anything back to the decoder.
TEST(RrParser, ReadOfRepliesOnlyGivesNothing) {
  RrParser parser(fixed_time(7200));
  const auto out = parser.parse(bytes_of(std::string("SETPROTOCOL;2.0\r\nGETSTATUS;x\r\n")));
  EXPECT_TRUE(out.passings.empty());
  EXPECT_TRUE(out.responses.empty());
}

}  // namespace
}  // namespace norvoc::rr
