/*
 * Pins the written forms of a Passing: JSON text, JSON value, the short display text and the debug
 * text. A parameterised suite runs one table of records through the first three, so the two JSON
 * routes cannot drift apart. Separate tests cover the debug form, the defaults and float
 * formatting, the last with a fixed table followed by generated values that are parsed back.
 */
#include "p3/passing.hpp"
#include "p3/testing/example_passing.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

namespace {

using p3::Passing;

// Sets every optional field, with msg left at its default, so the record yields all 22 JSON keys.
// Some values sit at limits: 4294967295 is the largest 32-bit unsigned number, and 0.1 has no
// exact binary form. A new field in Passing must be added here too, or the order and size checks
// will not cover it.
Passing full_passing() {
  Passing p;
  p.decoder_id = "0A87E5";
  p.controller_id = "0B0000";
  p.request_id = 7;
  p.passing_number = 1234;
  p.transponder = 4711;
  p.rtc_time = "2024-05-01 12:34:56.789";
  p.strength = 117.0;
  p.hits = 23;
  p.low_battery = false;
  p.resend = true;
  p.modified = false;
  p.gps_locked = true;
  p.tran_code = "AB-12";
  p.user_flags = 4294967295u;
  p.driver_id = 255;
  p.sport = 3;
  p.voltage = 0.1;
  p.temperature = -100;
  p.car_id = 9;
  p.loop_id = "L1";
  p.empty_fields = std::vector<std::string>{"a", "b"};
  return p;
}

// The name becomes part of the generated test name, so it has to be unique and made of letters,
// digits and underscores.
struct JsonCase {
  const char* name;
  Passing passing;
  const char* json;
  const char* text;
};

class JsonForms : public testing::TestWithParam<JsonCase> {};

// The text writer and the dumped JSON value are both compared with the same literal, which also
// fixes key order. A change to one route alone therefore fails here.
TEST_P(JsonForms, ValueAndTextFormsAgree) {
  const auto& c = GetParam();
  EXPECT_EQ(p3::passing_to_json_text(c.passing), c.json);
  EXPECT_EQ(p3::dump_json(p3::passing_to_json_value(c.passing)), c.json);
  EXPECT_EQ(p3::display_passing(c.passing), c.text);
}

Passing example() { return p3::testing::example_passing(); }

// Starts from a default record and lets the callable change it in place, so the lambda has to take
// its argument by reference.
Passing with(auto fn) {
  Passing p;
  fn(p);
  return p;
}

// Unset fields leave no key, but an empty list is a set field and is written as []. The display
// text shows 0 when there is no passing number and, unlike the JSON, does not escape quotes. JSON
// has no infinity, so that strength becomes null. In the invalid UTF-8 case each of the two bad
// bytes turns into its own replacement character, EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonForms,
    testing::Values(
        JsonCase{"default_record", p3::default_passing(), R"({"msg":"PASSING"})", "PASSING / 0"},
        JsonCase{"worked_example", example(),
                 R"({"msg":"PASSING","decoder_id":"0A87E5","passing_number":1234,"transponder":4711,)"
                 R"("rtc_time":"2024-05-01 12:34:56.789","strength":117.0,"hits":23,"low_battery":false,)"
                 R"("resend":false,"modified":false,"gps_locked":false})",
                 "PASSING / 1234"},
        JsonCase{"every_field_in_order", full_passing(),
                 R"({"msg":"PASSING","decoder_id":"0A87E5","controller_id":"0B0000","request_id":7,)"
                 R"("passing_number":1234,"transponder":4711,"rtc_time":"2024-05-01 12:34:56.789",)"
                 R"("strength":117.0,"hits":23,"low_battery":false,"resend":true,"modified":false,)"
                 R"("gps_locked":true,"tran_code":"AB-12","user_flags":4294967295,"driver_id":255,)"
                 R"("sport":3,"voltage":0.1,"temperature":-100,"car_id":9,"loop_id":"L1",)"
                 R"("empty_fields":["a","b"]})",
                 "PASSING / 1234"},
        JsonCase{"voltage_zero_kept_with_fraction",
                 with([](Passing& p) { p.voltage = 0.0; p.strength = 12.5; }),
                 R"({"msg":"PASSING","strength":12.5,"voltage":0.0})", "PASSING / 0"},
        JsonCase{"empty_list_present",
                 with([](Passing& p) { p.empty_fields = std::vector<std::string>{}; }),
                 R"({"msg":"PASSING","empty_fields":[]})", "PASSING / 0"},
        JsonCase{"escaped_texts",
                 with([](Passing& p) { p.msg = "a\"b"; p.tran_code = "x\\y\nz"; p.passing_number = 5; }),
                 R"({"msg":"a\"b","passing_number":5,"tran_code":"x\\y\nz"})", "a\"b / 5"},
        JsonCase{"gap_between_present_fields",
                 with([](Passing& p) { p.decoder_id = "01"; p.car_id = 1; }),
                 R"({"msg":"PASSING","decoder_id":"01","car_id":1})", "PASSING / 0"},
        JsonCase{"shortest_float_that_reads_back",
                 with([](Passing& p) { p.strength = 488.3653625685902; p.voltage = 1e16; }),
                 R"({"msg":"PASSING","strength":488.3653625685902,"voltage":1e+16})", "PASSING / 0"},
        JsonCase{"not_finite_float_is_null",
                 with([](Passing& p) { p.strength = std::numeric_limits<double>::infinity(); }),
                 R"({"msg":"PASSING","strength":null})", "PASSING / 0"},
        JsonCase{"invalid_utf8_replaced_not_thrown",
                 with([](Passing& p) { p.tran_code = std::string("ok\xff\xfe", 4); }),
                 "{\"msg\":\"PASSING\",\"tran_code\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}", "PASSING / 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the JSON, this form names unset fields too, as None, and wraps set ones in Some. The mix
// of a text, a float, a negative number and a list covers the different ways a value is printed.
TEST(PassingForms, DebugFormListsEveryFieldInOrder) {
  Passing p;
  p.decoder_id = "0A87E5";
  p.strength = 117.0;
  p.temperature = -5;
  p.empty_fields = std::vector<std::string>{"x"};
  EXPECT_EQ(p3::debug_passing(p),
            "Passing { msg: \"PASSING\", decoder_id: Some(\"0A87E5\"), controller_id: None, "
            "request_id: None, passing_number: None, transponder: None, rtc_time: None, "
            "strength: Some(117.0), hits: None, low_battery: None, resend: None, modified: None, "
            "gps_locked: None, tran_code: None, user_flags: None, driver_id: None, sport: None, "
            "voltage: None, temperature: Some(-5), car_id: None, loop_id: None, "
            "empty_fields: Some([\"x\"]) }");
}

// The JSON and the debug form write a float the same way: the shortest text that reads back
// as the same value, whole numbers with ".0".
TEST(PassingForms, FloatTextIsShortestAndReadsBack) {
  // Plain notation still applies at 1e15, while 1e16 switches to an exponent and then gets no
  // ".0". Negative zero keeps its sign, and 5e-324 is the smallest positive double.
  const std::vector<std::pair<double, const char*>> table = {
      {117.0, "117.0"},  {0.1, "0.1"},          {-0.0, "-0.0"},  {488.3653625685902, "488.3653625685902"},
      {1e16, "1e+16"},   {1e15, "1000000000000000.0"},           {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : table) {
    EXPECT_EQ(p3::float_text(value), text);
    Passing p;
    p.strength = value;
    EXPECT_EQ(p3::passing_to_json_text(p), std::string(R"({"msg":"PASSING","strength":)") + text + "}");
    EXPECT_NE(p3::debug_passing(p).find(std::string("strength: Some(") + text + ")"), std::string::npos);
  }
  // Any bit pattern, and values of the size decoders send.
  std::mt19937_64 random(20);
  std::uniform_real_distribution<double> usual(0.0, 1000.0);
  for (int i = 0; i < 40000; ++i) {
    double value = usual(random);
    // Even rounds replace the ordinary value with 64 random bits, which reach tiny, huge and
    // negative doubles that the 0 to 1000 range would hardly produce.
    if (i % 2 == 0) {
      const std::uint64_t bits = random();
      std::memcpy(&value, &bits, sizeof value);
    }
    // Infinity is written as null, which cannot be read back as a double, so non-finite bit
    // patterns are left out.
    if (!std::isfinite(value)) continue;
    Passing p;
    p.voltage = value;
    const auto text = p3::passing_to_json_text(p);
    const auto back = nlohmann::json::parse(text).at("voltage").get<double>();
    // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0. ASSERT ends the test
    // at the first bad value instead of reporting thousands.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    ASSERT_EQ(text, R"({"msg":"PASSING","voltage":)" + p3::float_text(value) + "}");
  }
}

TEST(PassingForms, DefaultHasOnlyMsg) {
  const Passing p = p3::default_passing();
  EXPECT_EQ(p.msg, "PASSING");
  EXPECT_EQ(p, Passing{});
  // An unset flag must differ from false: false would add a key to the JSON, unset does not.
  EXPECT_FALSE(p.low_battery.has_value());
  EXPECT_EQ(p3::passing_to_json_value(full_passing()).size(), 22u);
}

}  // namespace
