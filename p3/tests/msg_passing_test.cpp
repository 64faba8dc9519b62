/*
 * Checks how the fields of a passing record become a Passing, first from a complete frame and then
 * from field lists that skip the framing. The frame path runs through parse_frame,
 * p3_message_to_passing and passing_to_json_text, while the other tests mostly call
 * passing_from_fields directly. Log captures show which malformed values cause a warning and which
 * are dropped silently.
 */
#include "p3/msg_passing.hpp"

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using p3::P3Field;
using p3::Passing;
using p3::test::field;
using p3::test::hex;

// Numbers are little-endian: 40 E2 01 00 is 0x0001E240, or 123456, and 2C 01 is 300. The flags
// word 08 00 sets just gps_locked; the other three flags still appear as false because the word
// itself is present.
TEST(MsgPassing, KnownFrame) {
  const auto msg = p3::parse_frame(
      hex("8E 02 00 00 34 63 00 00 01 00 81 04 E5 87 0A 00 01 04 01 00 00 00 03 04 40 E2 01 00 "
          "04 08 00 10 F8 C8 A3 2A 06 00 05 02 2C 01 06 02 64 00 08 02 08 00 8F"),
      false);
  const auto p = p3::p3_message_to_passing(msg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p3::passing_to_json_text(*p),
            R"({"msg":"PASSING","decoder_id":"0A87E5","passing_number":1,"transponder":123456,)"
            R"("rtc_time":"2025-01-01 12:00:00","strength":300.0,"hits":100,"low_battery":false,)"
            R"("resend":false,"modified":false,"gps_locked":true})");
}

// The fields are not in tag order, and tag 0x99 has no counterpart in the expected record, so it
// must be ignored without disturbing the rest. With no 0x04 field, the time comes from 0x10. The
// flags word 0F 00 sets all four flags, and FF FF FF FF must stay 4294967295 and not turn
// negative.
TEST(MsgPassing, EveryField) {
  const std::vector<P3Field> fields = {
      field(0x08, "0F 00"),        field(0x31, "FF"),          field(0x81, "E5 87 0A 00"),
      field(0x83, "01 00 00 00"),  field(0x85, "07 00 00 00 00 00 00 00"),
      field(0x01, "FF FF FF FF"),  field(0x03, "67 12 00 00"),
      field(0x10, "00 40 1E 18 24 0A 06 00"),
      field(0x05, "75 00"),        field(0x06, "17 00"),       field(0x0A, "41 42"),
      field(0x0E, "01 00 00 00"),  field(0x0F, "02"),          field(0x14, "03"),
      field(0x30, "7D"),           field(0x40, "09"),          field(0x99, "01"),
  };
  Passing e;
  e.decoder_id = "0A87E5";
  e.controller_id = "000001";
  e.request_id = 7;
  e.passing_number = 4294967295u;
  e.transponder = 4711;
  e.rtc_time = "2023-11-14 22:13:20";
  e.strength = 117.0;
  e.hits = 23;
  e.low_battery = e.resend = e.modified = e.gps_locked = true;
  e.tran_code = "AB";
  e.user_flags = 1;
  e.driver_id = 2;
  e.sport = 3;
  e.voltage = 12.5;
  // The temperature is the byte minus 100, wrapped to a signed 8-bit value: 255 - 100 = 155, which
  // wraps to -101.
  e.temperature = -101;
  e.car_id = 9;
  EXPECT_EQ(p3::passing_from_fields(fields), e);
}

TEST(MsgPassing, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<P3Field> fields;
    Passing expected;
    const char* warning;  // nullptr: no log record
  };
  auto with = [](auto fn) {
    Passing p;
    fn(p);
    return p;
  };
  // Bad lengths are not handled alike. A short flags word or request id gives false or 0 plus a
  // warning, while a short passing number stays unset and logs nothing. A repeated tag is settled
  // by its first field even when that is empty. For the temperature, 227 - 100 = 127 still fits in
  // 8 signed bits, but 228 - 100 = 128 wraps to -128.
  const Case cases[] = {
      {"no fields", {}, Passing{}, nullptr},
      {"short passing number", {field(0x01, "01 02")}, Passing{}, nullptr},
      {"short flags word", {field(0x08, "01")},
       with([](Passing& p) { p.low_battery = p.resend = p.modified = p.gps_locked = false; }),
       "Invalid field value for word"},
      {"short request id", {field(0x85, "01 02 03 04")}, with([](Passing& p) { p.request_id = 0; }),
       "Invalid field value for qword"},
      {"first decoder id empty", {field(0x81, ""), field(0x81, "E5 87 0A 00")}, Passing{}, nullptr},
      {"time from 0x10 when 0x04 is short", {field(0x04, "01 02 03 04"), field(0x10, "00 00 00 00 00 00 00 00")},
       with([](Passing& p) { p.rtc_time = "1970-01-01 00:00:00"; }), nullptr},
      {"time beyond the calendar", {field(0x04, "FF FF FF FF FF FF FF FF")}, Passing{}, nullptr},
      {"bad UTF-8 code", {field(0x0A, "FF FE")}, with([](Passing& p) { p.tran_code = "---"; }), nullptr},
      {"empty code", {field(0x0A, "")}, Passing{}, nullptr},
      {"temperature 0", {field(0x31, "00")}, with([](Passing& p) { p.temperature = -100; }), nullptr},
      {"temperature 227", {field(0x31, "E3")}, with([](Passing& p) { p.temperature = 127; }), nullptr},
      {"temperature 228", {field(0x31, "E4")}, with([](Passing& p) { p.temperature = -128; }), nullptr},
      {"voltage 0", {field(0x30, "00")}, with([](Passing& p) { p.voltage = 0.0; }), nullptr},
  };
  for (const auto& c : cases) {
    logs::Capture cap("debug");
    EXPECT_EQ(p3::passing_from_fields(c.fields), c.expected) << c.name;
    if (c.warning) {
      EXPECT_TRUE(cap.contains(c.warning, "p3::convertors")) << c.name;
    } else {
      // Silence is checked at debug level, so even a low-level message about a dropped value would
      // fail the case.
      EXPECT_TRUE(cap.records().empty()) << c.name;
    }
  }
}

TEST(MsgPassing, WarningsInReadingOrder) {
  logs::Capture cap("debug");
  // The list has the order 0x85, 0x05, 0x08, but the warnings are expected as 0x08, 0x85, 0x05:
  // their order follows the converter's reads, not the incoming fields.
  p3::passing_from_fields(std::vector<P3Field>{field(0x85, "01"), field(0x05, "01"), field(0x08, "01")});
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_NE(recs[0].message.find("word"), std::string::npos);   // 0x08
  EXPECT_NE(recs[1].message.find("qword"), std::string::npos);  // 0x85
  EXPECT_NE(recs[2].message.find("word"), std::string::npos);   // 0x05
}

TEST(MsgPassing, OnlyPassingRecords) {
  EXPECT_FALSE(p3::p3_message_to_passing(p3::P3Message{{}, 0x0002}));
  // A passing record without fields is still a passing. The comparison holds only if the optional
  // has a value, so nullopt would fail here.
  EXPECT_EQ(p3::p3_message_to_passing(p3::P3Message{{}, 0x0001}), p3::default_passing());
}

}  // namespace
