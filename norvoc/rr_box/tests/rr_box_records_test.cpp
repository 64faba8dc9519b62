#include "norvoc/rr_box/rr_box_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log.hpp"

namespace norvoc::rr_box {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::int64_t kReferenceSeconds = 1714594224;  // 6632A1B0: 2024-05-01 20:10:24 UTC

TimeSource utc_plus_two() {
  return TimeSource{[] { return system_clock::time_point(seconds(1714600000)); },
                    [](system_clock::time_point) -> std::int64_t { return 2 * 3600; }};
}

BoxTimeState referenced_state() {
  BoxTimeState s;
  s.decoder_id = "A-500";
  s.passing_counter = 7;
  s.reference_time = system_clock::time_point(seconds(kReferenceSeconds));
  s.reference_ticks = 0x1000;
  return s;
}

std::string record(const std::string& ticks, const std::string& temperature = "-A", const std::string& loop = "3",
                   const std::string& resend = "0") {
  return "ABC1234;x;" + ticks + ";5;-61.5;1F;" + temperature + ";" + resend + ";" + loop + ";;;";
}

std::string json(const std::string& rtc_and_more, std::uint64_t number = 7, const std::string& temperature = "-10",
                 const std::string& loop = "4", const std::string& resend = "false") {
  return R"({"msg":"PASSING","decoder_id":"A-500","passing_number":)" + std::to_string(number) + rtc_and_more +
         R"(,"strength":-61.5,"hits":5,"resend":)" + resend +
         R"(,"tran_code":"ABC1234","voltage":3.1,"temperature":)" + temperature + R"(,"loop_id":")" + loop + R"("})";
}

struct RecordCase {
  const char* name;
  std::string answer;
  std::vector<std::string> passings;  // JSON texts
  std::uint64_t counter_after;
  const char* log = "";
  bool no_reference_ticks = false;
  bool no_reference_time = false;
};

class BoxRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(BoxRecords, AnswerToPassings) {
  const auto& c = GetParam();
  logs::Capture log("debug");
  auto state = referenced_state();
  if (c.no_reference_ticks) state.reference_ticks = 0;
  if (c.no_reference_time) state.reference_time.reset();
  std::vector<std::string> got;
  for (const auto& p : rr_box_passing_record(state, c.answer, utc_plus_two())) got.push_back(p3::passing_to_json_text(p));
  EXPECT_EQ(got, c.passings);
  EXPECT_EQ(state.passing_counter, c.counter_after);
  if (*c.log) {
    EXPECT_TRUE(log.contains(c.log, "norvoc::rr_box")) << c.log;
  }
}

const std::string kOneSecond = R"(,"rtc_time":"2024-05-01T22:10:25+02:00")";

INSTANTIATE_TEST_SUITE_P(
    Table, BoxRecords,
    ::testing::Values(
        RecordCase{"one_second_after_the_reference", record("1100"), {json(kOneSecond)}, 8, ">>> ABC1234;x;1100"},
        RecordCase{"half_a_second", record("1080"), {json(R"(,"rtc_time":"2024-05-01T22:10:24.500+02:00")")}, 8},
        RecordCase{"at_the_reference", record("1000"), {json(R"(,"rtc_time":"2024-05-01T22:10:24+02:00")")}, 8},
        RecordCase{"lower_case_and_plus_hex", record("+10c0"),
                   {json(R"(,"rtc_time":"2024-05-01T22:10:24.750+02:00")")}, 8},
        // 2^32 ticks after the reference are half a year on: every millisecond still counts.
        RecordCase{"half_a_year_of_ticks_keeps_milliseconds", record("FFFFFFFF"),
                   {json(R"(,"rtc_time":"2024-11-12T02:30:23.996+02:00")")}, 8},
        RecordCase{"older_than_the_reference_skips_but_counts", record("0FFF"), {}, 8,
                   "Invalid local TS 4096 vs passing TS 4095, skip passing"},
        RecordCase{"ticks_not_a_number_leave_no_time", record("zz"), {json("")}, 8},
        RecordCase{"ticks_beyond_32_bits_leave_no_time", record("100000000"), {json("")}, 8},
        RecordCase{"loop_FF_wraps_to_0", record("1100", "-A", "FF"), {json(kOneSecond, 7, "-10", "0")}, 8},
        RecordCase{"loop_empty_is_1", record("1100", "-A", ""), {json(kOneSecond, 7, "-10", "1")}, 8},
        RecordCase{"temperature_out_of_signed_range_is_0", record("1100", "80"), {json(kOneSecond, 7, "0")}, 8},
        RecordCase{"temperature_minus_80_is_minus_128", record("1100", "-80"), {json(kOneSecond, 7, "-128")}, 8},
        RecordCase{"resend_exactly_1", record("1100", "-A", "3", "1"), {json(kOneSecond, 7, "-10", "4", "true")}, 8},
        RecordCase{"resend_01_is_false", record("1100", "-A", "3", "01"), {json(kOneSecond)}, 8},
        RecordCase{"thirteen_fields", record("1100") + ";", {json(kOneSecond)}, 8},
        RecordCase{"eleven_fields_skipped_but_counted", "ABC1234;x;1100;5;-61.5;1F;-A;0;3;;", {}, 8,
                   "Invalid number of fields in passing msg, skipped: ABC1234;x;1100;5;-61.5;1F;-A;0;3;;"},
        RecordCase{"bad_line_between_two_keeps_their_numbers",
                   record("1100") + "\n" + "garbage" + "\n" + record("1100"), {json(kOneSecond, 7), json(kOneSecond, 9)},
                   10, "Invalid number of fields in passing msg, skipped: garbage"},
        RecordCase{"two_lines_two_passings", record("1100") + "\r\n" + record("1100") + "\n",
                   {json(kOneSecond, 7), json(kOneSecond, 8)}, 9},
        RecordCase{"empty_lines_skipped", "\n\r\n" + record("1100") + "\n\n", {json(kOneSecond)}, 8},
        RecordCase{"skipped_passing_still_counts_between_two", record("1100") + "\n" + record("0001") + "\n" + record("1100"),
                   {json(kOneSecond, 7), json(kOneSecond, 9)}, 10},
        RecordCase{"numbers_that_are_not_numbers_take_defaults", "C;x;1100;h;s;v;t;0;3;;;",
                   {R"({"msg":"PASSING","decoder_id":"A-500","passing_number":7,"rtc_time":"2024-05-01T22:10:25+02:00","strength":0.0,"hits":0,"resend":false,"tran_code":"C","voltage":0.0,"temperature":0,"loop_id":"4"})"},
                   8},
        RecordCase{"without_reference_ticks_counted_from_0", record("100"),
                   {json(R"(,"rtc_time":"2024-05-01T22:10:25+02:00")")}, 8, "Timestamp not initialized", true},
        RecordCase{"without_reference_time_no_rtc_time", record("1100"), {json("")}, 8, "", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReferenceCase {
  const char* name;
  const char* line;
  std::optional<std::int64_t> seconds;  // nullopt: reference_time left as it was (absent)
  std::uint32_t ticks;                  // 99: left as it was
  std::vector<const char*> logs;
};

class BoxReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(BoxReference, LineSetsThePair) {
  const auto& c = GetParam();
  logs::Capture log("debug");
  BoxTimeState state;
  state.reference_ticks = 99;
  rr_box_set_reference(state, c.line);
  if (c.seconds) {
    ASSERT_TRUE(state.reference_time);
    EXPECT_EQ(*state.reference_time, system_clock::time_point(seconds(*c.seconds)));
  } else {
    EXPECT_FALSE(state.reference_time);
  }
  EXPECT_EQ(state.reference_ticks, c.ticks);
  for (const char* text : c.logs) EXPECT_TRUE(log.contains(text, "norvoc::rr_box")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoxReference,
    ::testing::Values(
        ReferenceCase{"both_fields", "6632A1B0;1000", kReferenceSeconds, 4096,
                      {"Ref time saved 1714594224", "TS set to 4096"}},
        ReferenceCase{"line_feeds_removed", "6632A1B0;1000\n", kReferenceSeconds, 4096, {}},
        ReferenceCase{"one_field", "6632A1B0", kReferenceSeconds, 99,
                      {"Invalid response 6632A1B0", "Can't parse decoders timestamp 6632A1B0"}},
        ReferenceCase{"bad_seconds_keep_the_time", "zz;10", std::nullopt, 16, {"TS set to 16"}},
        ReferenceCase{"seconds_beyond_the_clock_keep_the_time", "FFFFFFFFFFFFFFFF;1", std::nullopt, 1, {}},
        ReferenceCase{"bad_ticks_keep_the_ticks", "6632A1B0;xyz", kReferenceSeconds, 99,
                      {"Can't parse decoders timestamp 6632A1B0;xyz"}},
        ReferenceCase{"three_fields", "1;2;3", 1, 2, {"Invalid response 1;2;3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each element is one line the box announced: an empty one and one of line noise are records
// of the box's store too and keep their numbers.
TEST(BoxForward, EveryLineIsOneRecordAndItsPassingIsSentInOrder) {
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(8);
  common::CancellationToken token;
  auto state = referenced_state();
  rr_box_forward_passings({record("1100"), record("0001"), "", "\xE9", record("1080"), record("1100")}, state, tx,
                          token, utc_plus_two());
  std::vector<std::uint64_t> numbers;
  while (auto r = rx.try_recv()) numbers.push_back(*r.value->passing_number);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{7, 11, 12}));
  EXPECT_EQ(state.passing_counter, 13u);
}

TEST(BoxForward, WaitsForADurableOutputThatIsAFullChannelBehind) {
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(2);
  auto durable = tx.subscribe_durable();
  common::CancellationToken token;
  auto state = referenced_state();
  std::thread box([&, tx = tx] {
    rr_box_forward_passings({record("1100"), record("1100"), record("1100")}, state, tx, token, utc_plus_two());
  });
  std::vector<std::uint64_t> numbers;
  while (numbers.size() < 3) {
    auto r = durable.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(r.value) << r.error.text();
    numbers.push_back(*r.value->passing_number);
  }
  box.join();
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{7, 8, 9}));
}

}  // namespace
}  // namespace norvoc::rr_box
