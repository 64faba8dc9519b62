#include "db/mongo/bson_passing.hpp"
#include "p3/testing/example_passing.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using db::mongo::BsonDoc;
using db::mongo::passing_from_bson;
using db::mongo::passing_to_bson;

// Canonical extended JSON names every element's exact type ($numberInt, $numberLong, ...).
std::string canonical(const bson_t& doc) {
  char* text = bson_as_canonical_extended_json(&doc, nullptr);
  std::string out = text ? text : "<invalid>";
  bson_free(text);
  return out;
}

// A test document from extended JSON; only tests build documents this way.
BsonDoc doc_from_json(const std::string& json) {
  bson_error_t error;
  BsonDoc doc(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error));
  EXPECT_TRUE(doc) << json << ": " << error.message;
  return doc;
}

p3::Passing full_passing() {
  p3::Passing p;
  p.msg = "PASSING";
  p.decoder_id = "0A87E5";
  p.controller_id = "0B0000";
  p.request_id = 9223372036854775807ULL;
  p.passing_number = 1234;
  p.transponder = 4294967295U;
  p.rtc_time = "2024-05-01 12:34:56.789";
  p.strength = 117.5;
  p.hits = 65535;
  p.low_battery = true;
  p.resend = false;
  p.modified = true;
  p.gps_locked = false;
  p.tran_code = "AB-1\"\\\n";
  p.user_flags = 7;
  p.driver_id = 255;
  p.sport = 3;
  p.voltage = 0.1;
  p.temperature = -100;
  p.car_id = 0;
  p.loop_id = "L1";
  p.empty_fields = std::vector<std::string>{"a", "", "c"};
  return p;
}

p3::Passing example_passing() { return p3::testing::example_passing(); }

struct RoundTripCase {
  const char* name;
  p3::Passing passing;
  std::string written;  // canonical extended JSON of the document
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, WritesExactTypesAndReadsBack) {
  const auto& c = GetParam();
  auto doc = passing_to_bson(c.passing);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(canonical(**doc), c.written);
  auto back = passing_from_bson(**doc);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c.passing);
}

INSTANTIATE_TEST_SUITE_P(
    Passings, RoundTrip,
    testing::Values(
        RoundTripCase{"default_passing", p3::default_passing(), R"({ "msg" : "PASSING" })"},
        RoundTripCase{"empty_msg",
                      [] {
                        p3::Passing p;
                        p.msg = "";
                        return p;
                      }(),
                      R"({ "msg" : "" })"},
        RoundTripCase{
            "example", example_passing(),
            R"({ "msg" : "PASSING", "decoder_id" : "0A87E5", "passing_number" : { "$numberLong" : "1234" }, )"
            R"("transponder" : { "$numberLong" : "4711" }, "rtc_time" : "2024-05-01 12:34:56.789", )"
            R"("strength" : { "$numberDouble" : "117.0" }, "hits" : { "$numberInt" : "23" }, )"
            R"("low_battery" : false, "resend" : false, "modified" : false, "gps_locked" : false })"},
        RoundTripCase{
            "all_22_fields", full_passing(),
            R"({ "msg" : "PASSING", "decoder_id" : "0A87E5", "controller_id" : "0B0000", )"
            R"("request_id" : { "$numberLong" : "9223372036854775807" }, )"
            R"("passing_number" : { "$numberLong" : "1234" }, )"
            R"("transponder" : { "$numberLong" : "4294967295" }, "rtc_time" : "2024-05-01 12:34:56.789", )"
            R"("strength" : { "$numberDouble" : "117.5" }, "hits" : { "$numberInt" : "65535" }, )"
            R"("low_battery" : true, "resend" : false, "modified" : true, "gps_locked" : false, )"
            R"("tran_code" : "AB-1\"\\\n", "user_flags" : { "$numberLong" : "7" }, )"
            R"("driver_id" : { "$numberInt" : "255" }, "sport" : { "$numberInt" : "3" }, )"
            R"("voltage" : { "$numberDouble" : "0.10000000000000000555" }, )"
            R"("temperature" : { "$numberInt" : "-100" }, "car_id" : { "$numberInt" : "0" }, )"
            R"("loop_id" : "L1", "empty_fields" : [ "a", "", "c" ] })"},
        RoundTripCase{"empty_list_stays_present",
                      [] {
                        p3::Passing p;
                        p.empty_fields = std::vector<std::string>{};
                        return p;
                      }(),
                      R"({ "msg" : "PASSING", "empty_fields" : [  ] })"},
        RoundTripCase{"signed_temperature",
                      [] {
                        p3::Passing p;
                        p.temperature = -128;
                        p.request_id = 0;
                        return p;
                      }(),
                      R"({ "msg" : "PASSING", "request_id" : { "$numberLong" : "0" }, )"
                      R"("temperature" : { "$numberInt" : "-128" } })"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BsonWrite, AllFieldsGiveTwentyTwoElementsInFieldOrder) {
  auto doc = passing_to_bson(full_passing());
  ASSERT_TRUE(doc) << doc.error();
  const std::vector<std::string> keys = {
      "msg",        "decoder_id", "controller_id", "request_id",  "passing_number", "transponder",
      "rtc_time",   "strength",   "hits",          "low_battery", "resend",         "modified",
      "gps_locked", "tran_code",  "user_flags",    "driver_id",   "sport",          "voltage",
      "temperature", "car_id",    "loop_id",       "empty_fields"};
  std::vector<std::string> seen;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, doc->get()));
  while (bson_iter_next(&it)) seen.emplace_back(bson_iter_key(&it));
  EXPECT_EQ(seen, keys);
}

TEST(BsonWrite, NumbersBeyondSignedRangeAreRefusedNotWrapped) {
  for (auto set : {+[](p3::Passing& p) { p.passing_number = 9223372036854775808ULL; },
                   +[](p3::Passing& p) { p.request_id = 18446744073709551615ULL; }}) {
    p3::Passing p = p3::default_passing();
    set(p);
    auto doc = passing_to_bson(p);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("does not fit a BSON 64-bit integer"), std::string::npos) << doc.error();
  }
  p3::Passing p = p3::default_passing();
  p.passing_number = 9223372036854775807ULL;
  EXPECT_TRUE(passing_to_bson(p));
}

TEST(BsonWrite, InvalidUtf8IsReplacedSoTheServerTakesIt) {
  p3::Passing p;
  p.tran_code = std::string("A\xFF" "B\xC3", 4);
  p.loop_id = std::string("ok\0z\xC3\xA9", 6);  // NUL and a valid two-byte sequence stay
  auto doc = passing_to_bson(p);
  ASSERT_TRUE(doc) << doc.error();
  auto back = passing_from_bson(**doc);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back->tran_code, "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
  EXPECT_EQ(*back->loop_id, p.loop_id);
  EXPECT_TRUE(bson_validate(doc->get(), static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL), nullptr));
}

// ---- reading rules -------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string json;                 // extended JSON of the stored document
  std::optional<p3::Passing> want;  // the passing read, or
  std::string error;                // a part of the error text
};

p3::Passing with(void (*set)(p3::Passing&)) {
  p3::Passing p = p3::default_passing();
  set(p);
  return p;
}

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadRules : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRules, ReadsOrRefuses) {
  const auto& c = GetParam();
  BsonDoc doc = doc_from_json(c.json);
  ASSERT_TRUE(doc);
  auto got = passing_from_bson(*doc);
  if (c.want) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.want) << p3::debug_passing(*got);
  } else {
    ASSERT_FALSE(got) << p3::debug_passing(*got);
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReadRules,
    testing::Values(
        ReadCase{"foreign_keys_skipped",
                 R"({"_id": {"$oid": "65a0c0ffee0000000000beef"}, "msg": "PASSING", "x": [1, {"y": null}],)"
                 R"( "inserted": {"$date": {"$numberLong": "1700000000000"}}, "passing_number": 5})",
                 with([](p3::Passing& p) { p.passing_number = 5; }), ""},
        ReadCase{"other_order_same_passing",
                 R"({"gps_locked": false, "passing_number": {"$numberLong": "1234"}, "hits": 23,)"
                 R"( "msg": "PASSING", "decoder_id": "0A87E5", "transponder": 4711})",
                 with([](p3::Passing& p) {
                   p.decoder_id = "0A87E5";
                   p.passing_number = 1234;
                   p.transponder = 4711;
                   p.hits = 23;
                   p.gps_locked = false;
                 }),
                 ""},
        ReadCase{"null_is_absent",
                 R"({"msg": "M", "decoder_id": null, "hits": null, "resend": null, "empty_fields": null})",
                 with([](p3::Passing& p) { p.msg = "M"; }), ""},
        ReadCase{"int_for_float", R"({"msg": "PASSING", "strength": 117, "voltage": {"$numberLong": "12"}})",
                 with([](p3::Passing& p) {
                   p.strength = 117.0;
                   p.voltage = 12.0;
                 }),
                 ""},
        ReadCase{"range_edges",
                 R"({"msg": "PASSING", "transponder": {"$numberLong": "4294967295"}, "hits": 65535,)"
                 R"( "temperature": {"$numberLong": "-128"}, "car_id": 255, "user_flags": 0,)"
                 R"( "passing_number": {"$numberLong": "9223372036854775807"}, "request_id": 0})",
                 with([](p3::Passing& p) {
                   p.transponder = 4294967295U;
                   p.hits = 65535;
                   p.temperature = -128;
                   p.car_id = 255;
                   p.user_flags = 0;
                   p.passing_number = 9223372036854775807ULL;
                   p.request_id = 0;
                 }),
                 ""},
        ReadCase{"empty_list", R"({"msg": "PASSING", "empty_fields": []})",
                 with([](p3::Passing& p) { p.empty_fields = std::vector<std::string>{}; }), ""},
        ReadCase{"hits_too_big", R"({"msg": "PASSING", "hits": 70000})", std::nullopt,
                 "invalid value: 70000 for key `hits`"},
        ReadCase{"negative_transponder", R"({"msg": "PASSING", "transponder": -1})", std::nullopt,
                 "invalid value: -1 for key `transponder`"},
        ReadCase{"transponder_above_u32", R"({"msg": "PASSING", "transponder": {"$numberLong": "4294967296"}})",
                 std::nullopt, "invalid value: 4294967296"},
        ReadCase{"negative_passing_number", R"({"msg": "PASSING", "passing_number": {"$numberLong": "-1"}})",
                 std::nullopt, "invalid value: -1 for key `passing_number`"},
        ReadCase{"temperature_below_i8", R"({"msg": "PASSING", "temperature": -129})", std::nullopt,
                 "invalid value: -129"},
        ReadCase{"double_for_integer", R"({"msg": "PASSING", "hits": 1.0})", std::nullopt,
                 "invalid type: double 1 for key `hits`"},
        ReadCase{"int_for_flag", R"({"msg": "PASSING", "resend": 0})", std::nullopt,
                 "invalid type: 32-bit integer 0 for key `resend`, expected a boolean"},
        ReadCase{"undefined_is_no_null", R"({"msg": "PASSING", "decoder_id": {"$undefined": true}})",
                 std::nullopt, "invalid type: undefined for key `decoder_id`"},
        ReadCase{"number_for_text", R"({"msg": "PASSING", "rtc_time": 5})", std::nullopt,
                 "expected a string"},
        ReadCase{"null_msg", R"({"msg": null})", std::nullopt, "invalid type: null for key `msg`"},
        ReadCase{"missing_msg", R"({"passing_number": 1})", std::nullopt, "missing field `msg`"},
        ReadCase{"text_list_with_number", R"({"msg": "PASSING", "empty_fields": ["a", 1]})", std::nullopt,
                 "in array `empty_fields`"},
        ReadCase{"document_for_list", R"({"msg": "PASSING", "empty_fields": {"0": "a"}})", std::nullopt,
                 "invalid type: document for key `empty_fields`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BsonRead, DuplicateKeyIsAnErrorNamingIt) {
  BsonDoc doc = db::mongo::new_bson_doc();
  BSON_APPEND_UTF8(doc.get(), "msg", "PASSING");
  BSON_APPEND_INT64(doc.get(), "passing_number", 1);
  BSON_APPEND_INT64(doc.get(), "passing_number", 2);
  auto got = passing_from_bson(*doc);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "duplicate field `passing_number`");

  // A key outside the passing may come twice.
  BsonDoc foreign = db::mongo::new_bson_doc();
  BSON_APPEND_UTF8(foreign.get(), "msg", "PASSING");
  BSON_APPEND_INT32(foreign.get(), "x", 1);
  BSON_APPEND_INT32(foreign.get(), "x", 2);
  EXPECT_TRUE(passing_from_bson(*foreign));
}

TEST(BsonRead, CorruptDocumentIsAnError) {
  // Outer length and terminator are right; the string element claims more bytes than exist.
  const std::uint8_t bytes[] = {18, 0, 0, 0, 0x02, 'm', 's', 'g', 0, 100, 0, 0, 0, 'P', 'A', 'S', 0, 0};
  bson_t doc;
  ASSERT_TRUE(bson_init_static(&doc, bytes, sizeof bytes));
  auto got = passing_from_bson(doc);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("corrupt"), std::string::npos) << got.error();
}

}  // namespace
