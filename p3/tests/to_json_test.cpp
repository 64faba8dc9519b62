// P3 hex text to JSON and the discovery answer to "ip;id": the tables of inputs and texts.

#include <gtest/gtest.h>

#include "p3/bridge.hpp"
#include "p3/sim_frames.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using p3::hex_from_bytes;
using p3::test::concat;
using p3::test::frame;
using Bytes = std::vector<std::uint8_t>;

// The bytes are turned to text by the code's own encoder, so the tables below hold only if both
// directions agree. The Hex test at the end checks each direction against fixed values.
std::string hex_of(const Bytes& bytes) { return hex_from_bytes(bytes); }

// The cast matters because std::tolower is undefined for a negative value other than EOF, which a
// signed char above 127 would give. The digits A to F become a to f and 0 to 9 stay as they are.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A decoder's passing: number 1234, transponder 4711, 2024-05-01 12:34:56.789 UTC, strength
// 117, hits 23, flags 0, decoder 0A87E5.
Bytes passing_frame() {
  // Field values are sent lowest byte first: D2 04 00 00 is 0x000004D2 = 1234, 67 12 00 00 is
  // 0x1267 = 4711, and 75 00 is 117. The last field, 81, holds E5 87 0A 00, which reads 0A87E5
  // from the high end without the zero top byte.
  return frame(0x0001,
               "01 04 D2 04 00 00 03 04 67 12 00 00 04 08 08 A6 D3 B6 63 17 06 00"
               " 05 02 75 00 06 02 17 00 08 02 00 00 81 04 E5 87 0A 00");
}
// Compared as text, not as parsed JSON, so the key order and the ".0" after the whole-number
// strength are part of what is checked.
constexpr const char* kPassingJson =
    R"({"msg":"PASSING","decoder_id":"0A87E5","passing_number":1234,"transponder":4711,)"
    R"("rtc_time":"2024-05-01 12:34:56.789","strength":117.0,"hits":23,"low_battery":false,)"
    R"("resend":false,"modified":false,"gps_locked":false})";

Bytes status_frame() { return p3::p3_status_frame(std::string("0A87E5")); }
// There are no gps, sat_in_use or loop_triggers keys here: a field absent from the frame leaves
// its key out instead of giving null or 0.
constexpr const char* kStatusJson =
    R"({"msg":"STATUS","decoder_id":"0A87E5","noise":1,"temperature":50,"input_voltage":120})";

Bytes network_frame() { return p3::p3_network_settings_frame({192, 168, 1, 100}, "0A87E5"); }

TEST(P3BytesToJson, Table) {
  // Built once and used in several rows, so a row with two frames holds exact copies of the same
  // bytes.
  const Bytes status = status_frame();
  const Bytes passing = passing_frame();
  struct Case {
    const char* name;
    std::string hex;
    std::string json;
  };
  // Unreadable text gives the error text with the input repeated, while readable bytes without a
  // usable message give "[]". The version row whose field 01 has length 0 is a request and gives
  // no item. The bad CRC row differs from the good version frame in one byte, 81 for 80. In the
  // full status row, noise 05 01 is 0x0105 = 261. A field that is too short is treated by kind: a
  // two-byte decoder id drops its key, a one-byte noise becomes 0.
  const std::vector<Case> cases = {
      {"empty text", "", "[]"},
      {"odd length", "8E0", "Invalid hex data 8E0"},
      {"not hex", "zz", "Invalid hex data zz"},
      {"space inside", "8E 02", "Invalid hex data 8E 02"},
      {"prefix", "0x8E02", "Invalid hex data 0x8E02"},
      {"passing", hex_of(passing), std::string("[") + kPassingJson + "]"},
      {"two passings", hex_of(concat({passing, passing})),
       std::string("[") + kPassingJson + "," + kPassingJson + "]"},
      {"status", hex_of(status), std::string("[") + kStatusJson + "]"},
      {"status in lower case", lower(hex_of(status)), std::string("[") + kStatusJson + "]"},
      {"passing beats status", hex_of(concat({status, passing, status})),
       std::string("[") + kPassingJson + "]"},
      {"status and half a frame", hex_of(concat({status, Bytes(passing.begin(), passing.begin() + 20)})),
       std::string("[") + kStatusJson + "]"},
      {"half a passing", hex_of(Bytes(passing.begin(), passing.begin() + 20)), "[]"},
      {"version without fields", "8E02000080A7000003008F", R"([{"msg":"VERSION"}])"},
      {"version request is a request", "8E020000A8650000030001008F", "[]"},
      {"version TranX Pro", hex_of(frame(0x0003, "01 01 13 81 04 E5 87 0A 00")),
       R"([{"msg":"VERSION","decoder_id":"0A87E5","decoder_type":"TranX Pro"}])"},
      {"version unknown type", hex_of(frame(0x0003, "01 01 15")),
       R"([{"msg":"VERSION","decoder_type":"Unknown"}])"},
      {"version types in turn",
       hex_of(concat({frame(0x0003, "01 01 10"), frame(0x0003, "01 01 11"),
                      frame(0x0003, "01 01 12"), frame(0x0003, "01 01 14")})),
       R"([{"msg":"VERSION","decoder_type":"AMBrc"},{"msg":"VERSION","decoder_type":"AMBMX"},)"
       R"({"msg":"VERSION","decoder_type":"TranX"},{"msg":"VERSION","decoder_type":"ChipX"}])"},
      {"status with every field",
       hex_of(frame(0x0002, "81 04 01 00 00 00 01 02 05 01 06 01 02 07 02 1E 00"
                            " 0A 01 07 0B 01 03 0C 01 7D")),
       R"([{"msg":"STATUS","decoder_id":"000001","noise":261,"gps":"locked","temperature":30,)"
       R"("sat_in_use":7,"loop_triggers":3,"input_voltage":125}])"},
      {"gps texts",
       hex_of(concat({frame(0x0002, "06 01 00"), frame(0x0002, "06 01 01"),
                      frame(0x0002, "06 01 03")})),
       R"([{"msg":"STATUS","gps":"none"},{"msg":"STATUS","gps":"attached"},)"
       R"({"msg":"STATUS","gps":"unknown"}])"},
      {"short decoder id left out", hex_of(frame(0x0002, "81 02 E5 87 01 02 05 00")),
       R"([{"msg":"STATUS","noise":5}])"},
      {"short noise gives 0", hex_of(frame(0x0002, "01 01 05")), R"([{"msg":"STATUS","noise":0}])"},
      {"bad CRC dropped", "8E02000081A7000003008F", "[]"},
      {"network settings ignored", hex_of(network_frame()), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(p3::p3_bytes_to_json(c.hex), c.json) << c.name;
}

// Guards the rule that no unfinished frame survives a call: the second half must not complete a
// frame begun by the first.
TEST(P3BytesToJson, FrameSplitOverTwoCallsGivesNothing) {
  const std::string hex = hex_of(passing_frame());
  // Steps of two digits keep whole bytes on both sides; an odd cut would give the "Invalid hex
  // data" text instead. Starting at 2 and stopping before the end means neither part is ever empty
  // or the whole frame.
  for (std::size_t cut = 2; cut < hex.size(); cut += 2) {
    EXPECT_EQ(p3::p3_bytes_to_json(hex.substr(0, cut)), "[]") << cut;
    EXPECT_EQ(p3::p3_bytes_to_json(hex.substr(cut)), "[]") << cut;
  }
}

TEST(NetworkHexToText, Table) {
  const std::string network = hex_of(network_frame());
  const std::string status = hex_of(status_frame());
  const std::string no_id = hex_of(frame(0x0016, "08 04 64 01 A8 C0"));
  const std::string no_ip = hex_of(frame(0x0016, "81 04 E5 87 0A 00"));
  struct Case {
    std::string hex;
    std::string text;
  };
  // Here the id keeps all four bytes, separated by colons, unlike the six digits in the JSON
  // texts. A lower-case input gives the same answer, but a refused input is repeated exactly as it
  // came.
  const std::vector<Case> cases = {
      {network, "192.168.1.100;00:0A:87:E5"},
      {lower(network), "192.168.1.100;00:0A:87:E5"},
      {status, "Invalid hex data " + status},
      {no_id, "Invalid hex data " + no_id},
      {no_ip, "Invalid hex data " + no_ip},
      {"", "Invalid hex data "},
      {"8E0", "Invalid hex data 8E0"},
      {"zz", "Invalid hex data zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(p3::network_hex_to_text(c.hex), c.text) << c.hex;
}

TEST(Hex, BothWays) {
  EXPECT_EQ(p3::bytes_from_hex("00aFfF10"), (Bytes{0x00, 0xAF, 0xFF, 0x10}));
  EXPECT_EQ(hex_from_bytes({0x00, 0xAF, 0xFF, 0x10}), "00AFFF10");
  // Empty text is a success with no bytes, which is different from the empty optional that the bad
  // texts below give.
  EXPECT_EQ(p3::bytes_from_hex(""), Bytes{});
  for (const char* bad : {"0", "0g", "g0", " 00", "00 ", "-1"}) {
    EXPECT_FALSE(p3::bytes_from_hex(bad)) << bad;
  }
  // The explicit length keeps the NUL as a second character. Without it the view would end at the
  // NUL and the text would be "0", testing the odd length again instead of a NUL digit.
  EXPECT_FALSE(p3::bytes_from_hex(std::string_view("0\0", 2)));
}

}  // namespace
