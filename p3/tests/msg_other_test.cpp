/*
 * Feeds hand-built field lists and raw frames to the functions for decoder status, first contact,
 * decoder error and network settings records. The three logging functions are judged by what a log
 * capture holds, so the capture has to be opened before the call. The network settings parser
 * takes whole frame bytes instead of fields, and both its return value and its warnings are
 * compared.
 */
#include "p3/msg_other.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logs/log.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using p3::P3Field;
using p3::test::frame;
using p3::test::field;
using p3::test::hex;

TEST(DecoderStatus, LoggedAsValidJson) {
  struct Case {
    const char* name;
    std::vector<P3Field> fields;
    const char* json;
  };
  // Field values are little-endian: E5 87 0A 00 is 0x000A87E5, printed as 0A87E5, and 1A 00 is 26.
  // Apart from the id, the last case lists its fields in the reverse of the JSON order, so key
  // order must come from the function and not from the input. A gps byte of 2 is neither true nor
  // false and drops the key.
  const Case cases[] = {
      {"only an empty field", {P3Field{0x01, 0, {}}}, "{}"},
      {"voltage and id", {field(0x0C, "7D"), field(0x81, "E5 87 0A 00")},
       R"({"decoder_id":"0A87E5","input_voltage":"12.5V"})"},
      {"gps 2 left out", {field(0x06, "02")}, "{}"},
      {"gps 0", {field(0x06, "00")}, R"({"gps_locked":false})"},
      {"all",
       {field(0x81, "E5 87 0A 00"), field(0x0C, "78"), field(0x0B, "05"), field(0x0A, "07"), field(0x07, "1A 00"),
        field(0x06, "01"), field(0x01, "28 00")},
       R"({"decoder_id":"0A87E5","noise":40,"gps_locked":true,"temperature":26,)"
       R"("sats_in_use":7,"loop_triggers":5,"input_voltage":"12V"})"},
  };
  for (const auto& c : cases) {
    logs::Capture cap("debug");
    p3::log_decoder_status(c.fields);
    const auto recs = cap.find("Decoder status ", "p3::msg_other");
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].level, logs::Level::Info);
    EXPECT_EQ(recs[0].message, std::string("Decoder status ") + c.json) << c.name;
    // The prefix with its trailing space is 15 characters, so what remains has to be a complete
    // JSON text by itself.
    EXPECT_TRUE(nlohmann::json::accept(recs[0].message.substr(15))) << c.name;
  }
}

TEST(DecoderStatus, InputVoltageText) {
  EXPECT_EQ(p3::input_voltage_text(125), "12.5V");
  EXPECT_EQ(p3::input_voltage_text(120), "12V");
  EXPECT_EQ(p3::input_voltage_text(3), "0.3V");
  EXPECT_EQ(p3::input_voltage_text(0), "0V");
  EXPECT_EQ(p3::input_voltage_text(1), "0.1V");
  EXPECT_EQ(p3::input_voltage_text(255), "25.5V");
  // The byte counts tenths of a volt. For each possible byte the text must avoid exponent form and
  // read back as the same float; stof stops at the V, so 12.5V reads as 12.5.
  for (int b = 0; b < 256; ++b) {
    const auto t = p3::input_voltage_text(static_cast<std::uint8_t>(b));
    EXPECT_EQ(t.find_first_of("eE"), std::string::npos) << t;
    EXPECT_EQ(std::stof(t), static_cast<float>(b) / 10.0f) << t;
  }
}

TEST(FirstContact, Logged) {
  logs::Capture cap("debug");
  p3::log_first_contact(
      std::vector<P3Field>{field(0x02, "46 4C 2D 31"), field(0x01, "67 12 00 00"), field(0x81, "E5 87 0A 00")});
  EXPECT_TRUE(cap.contains(R"(First Contact {"decoder_id":"0A87E5","transponder":4711,"tran_code":"FL-1"})",
                           "p3::msg_other"));
  cap.clear();
  // A raw newline or an unescaped quote inside a string would break the JSON, so each of the three
  // bytes must come out as a two-character escape.
  p3::log_first_contact(std::vector<P3Field>{field(0x02, "22 5C 0A")});  // quote, backslash, newline
  const auto recs = cap.find("First Contact ");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, R"(First Contact {"tran_code":"\"\\\n"})");
}

TEST(DecoderError, Logged) {
  logs::Capture cap("debug");
  p3::log_decoder_error(std::vector<P3Field>{field(0x01, "03 00"), field(0x02, "4C 6F 6F 70 20 66 61 69 6C 75 72 65")});
  auto recs = cap.find("Error received from decoder", "p3::msg_other");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "Error received from decoder [3] Loop failure");
  EXPECT_EQ(recs[0].level, logs::Level::Warn);
  cap.clear();
  // Without fields the code falls back to 0 and the text to nothing, but the line is still logged
  // and keeps its trailing space.
  p3::log_decoder_error({});
  recs = cap.find("Error received from decoder");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "Error received from decoder [0] ");
}

TEST(NetworkSettings, Parse) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<p3::NetworkSettings> expected;
    std::vector<const char*> warnings;
  };
  // The address bytes are stored last part first: 64 01 A8 C0 is 192.168.1.100. A wrong length
  // rejects the address but not the decoder id, and an empty first address field hides the valid
  // one after it. A wrong record type or unreadable bytes give nullopt without a warning, unlike a
  // matching record with neither value, which gives empty settings and two warnings.
  const Case cases[] = {
      {"simulator answer",
       hex("8E 02 42 00 23 92 00 00 16 00 08 04 64 01 A8 C0 81 04 E5 87 0A 00 8F"),
       p3::NetworkSettings{"192.168.1.100", "00:0A:87:E5"},
       {}},
      {"ip LEN 6", frame(0x0016, "08 06 01 00 A8 C0 00 00 81 04 E5 87 0A 00"),
       p3::NetworkSettings{std::nullopt, "00:0A:87:E5"},
       {"Decoder response contains no or invalid IP address"}},
      {"first ip field empty", frame(0x0016, "08 00 08 04 01 00 A8 C0"),
       p3::NetworkSettings{},
       {"Decoder response contains no or invalid IP address",
        "Decoder response contains no or invalid decoder id"}},
      {"other record type", frame(0x0002, "08 04 01 00 A8 C0"), std::nullopt, {}},
      {"not a frame", hex("48 45 4C 4C 4F 20 57 4F 52 4C 44"), std::nullopt, {}},
      {"empty", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    logs::Capture cap("info");
    EXPECT_EQ(p3::parse_network_settings(c.bytes), c.expected) << c.name;
    const auto recs = cap.records();
    // Stops the test on a count mismatch, since the loop below indexes the warnings by record
    // number.
    ASSERT_EQ(recs.size(), c.warnings.size()) << c.name;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].message, c.warnings[i]) << c.name;
      EXPECT_EQ(recs[i].target, "p3") << c.name;
      EXPECT_EQ(recs[i].level, logs::Level::Warn) << c.name;
    }
  }
}

}  // namespace
