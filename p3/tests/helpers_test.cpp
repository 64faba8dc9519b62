// The frame reader: known frames, and every way a frame is rejected or its fields dropped.

#include "p3/helpers.hpp"

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using p3::P3Field;
using p3::P3Message;
using p3::test::frame;
using p3::test::hex;
using p3::test::over_escape;
using p3::test::raw_frame;

// LEN is taken from the data, so an expected field built here is always consistent. Faulty lengths
// have to be written as raw bytes instead.
P3Field field(std::uint8_t tof, const char* data) {
  auto d = hex(data);
  return P3Field{tof, static_cast<std::uint32_t>(d.size()), d};
}

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  P3Message expected;
};

TEST(ParseFrame, GoldenFrames) {
  // An expected message lists its fields first and its TOR second. TOR is little-endian on the
  // wire, so 16 00 is 0x0016.
  const DecodeCase cases[] = {
      {"discovery request", hex("8E 02 42 00 AC C5 00 00 16 00 08 00 8F"),
       {{P3Field{0x08, 0, {}}}, 0x0016}},
      {"resend all", hex("8E 02 00 00 67 D7 00 00 04 00 8F"), {{}, 0x0004}},
      {"resend from 142 (escaped field)",
       hex("8E 02 00 00 A0 15 00 00 04 00 01 04 8D AE 00 00 00 8F"),
       {{field(0x01, "8E 00 00 00")}, 0x0004}},
      {"resend from 201 (escaped CRC)",
       hex("8E 02 00 00 9D 8D AD 00 00 04 00 01 04 C9 00 00 00 8F"),
       {{field(0x01, "C9 00 00 00")}, 0x0004}},
      {"time sync", hex("8E 02 00 00 83 62 00 00 28 00 03 04 00 F1 53 65 8F"),
       {{field(0x03, "00 F1 53 65")}, 0x0028}},
      {"time reply with id",
       hex("8E 02 00 00 F8 56 00 00 24 00 01 08 00 40 1E 18 24 0A 06 00 81 04 E5 87 0A 00 8F"),
       {{field(0x01, "00 40 1E 18 24 0A 06 00"), field(0x81, "E5 87 0A 00")}, 0x0024}},
      {"status",
       hex("8E 02 00 00 89 B9 00 00 02 00 01 02 01 00 07 02 32 00 0C 01 78 81 04 E5 87 0A 00 8F"),
       {{field(0x01, "01 00"), field(0x07, "32 00"), field(0x0C, "78"),
         field(0x81, "E5 87 0A 00")},
        0x0002}},
      {"network settings",
       hex("8E 02 42 00 23 92 00 00 16 00 08 04 64 01 A8 C0 81 04 E5 87 0A 00 8F"),
       {{field(0x08, "64 01 A8 C0"), field(0x81, "E5 87 0A 00")}, 0x0016}},
      {"passing",
       hex("8E 02 00 00 34 63 00 00 01 00 81 04 E5 87 0A 00 01 04 01 00 00 00 03 04 40 E2 01 00 "
           "04 08 00 10 F8 C8 A3 2A 06 00 05 02 2C 01 06 02 64 00 08 02 08 00 8F"),
       {{field(0x81, "E5 87 0A 00"), field(0x01, "01 00 00 00"), field(0x03, "40 E2 01 00"),
         field(0x04, "00 10 F8 C8 A3 2A 06 00"), field(0x05, "2C 01"), field(0x06, "64 00"),
         field(0x08, "08 00")},
        0x0001}},
      {"header and end only", frame(0x0002, ""), {{}, 0x0002}},
      {"no end byte", p3::escape_frame(raw_frame(0x0001, "03 01 07", 0, 2, false)),
       {{field(0x03, "07")}, 0x0001}},
      {"bytes after an end byte in place of a TOF are not read", frame(0x0001, "03 01 07 8F 05 01 09"),
       {{field(0x03, "07")}, 0x0001}},
      {"long lengths", frame(0x0001, "03 04 00 00 00 01 02 03 04 0A 00 00 00 00", 0x01),
       {{field(0x03, "01 02 03 04"), P3Field{0x0A, 0, {}}}, 0x0001}},
      {"other flag bits ignored", frame(0x0001, "03 01 07", 0xFE), {{field(0x03, "07")}, 0x0001}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps records of earlier frames out of the checks. The debug
    // level is needed because some rejections are logged only there.
    logs::Capture cap("debug");
    EXPECT_EQ(p3::parse_frame(c.bytes, false), c.expected) << c.name;
    EXPECT_FALSE(cap.contains("Invalid header")) << c.name;
    EXPECT_FALSE(cap.contains("Sender sent invalid message")) << c.name;
  }
}

struct RejectCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* text;
  logs::Level level;
};

// Each row gets past the checks before the one it aims at. The short frames must therefore be
// longer than ten bytes on the wire, and the two cut after the CRC need a valid one.
TEST(ParseFrame, RejectedFrames) {
  auto bad_crc = frame(0x0001, "03 01 07");
  // Byte 4 is the low CRC byte. Changing one bit spoils the check but leaves the length and the
  // start byte alone.
  bad_crc[4] ^= 0x01;
  // Unescaped lengths 3, 7 and 9, sent as more than 10 bytes.
  const auto crc_short = hex("8E 02 8D 8D 8D 8D 8D 8D 8D 8D 30");  // unescaped: 8E 02 10
  // Seven bytes end after the first of the two flag bytes at offsets 6 and 7, so the reader finds
  // a complete CRC and then fails on the flags.
  auto seven = raw_frame(0, "", 0, 2, false);
  seven.resize(7);
  seven[4] = seven[5] = 0;
  const std::uint16_t c7 = p3::p3_crc16(seven);
  seven[4] = static_cast<std::uint8_t>(c7 & 0xFF);
  seven[5] = static_cast<std::uint8_t>(c7 >> 8);
  seven[2] = 0x10;  // length, ignored; nonzero so it can be padded
  seven[6] = 0x05;
  {
    // The CRC also covers bytes 2 and 6, so it is computed after they are set. The old CRC still
    // in place does no harm, as those two bytes count as zero.
    const std::uint16_t c = p3::p3_crc16(seven);
    seven[4] = static_cast<std::uint8_t>(c & 0xFF);
    seven[5] = static_cast<std::uint8_t>(c >> 8);
  }
  // Two more bytes complete the flags and leave one byte of the two-byte TOR at offsets 8 and 9.
  auto nine = seven;
  nine.push_back(0x00);
  nine.push_back(0x01);
  {
    // The frame has grown, so the CRC copied from the seven-byte frame no longer fits.
    const std::uint16_t c = p3::p3_crc16(nine);
    nine[4] = static_cast<std::uint8_t>(c & 0xFF);
    nine[5] = static_cast<std::uint8_t>(c >> 8);
  }

  // The row with junk before the start byte shows that parse_frame does not search for a start. It
  // expects one at offset 0, and finding it is left to the stream processor.
  const RejectCase cases[] = {
      {"ten bytes", hex("8E 02 00 00 67 D7 00 00 04 00"), "Msg too short 10", logs::Level::Debug},
      {"empty", {}, "Msg too short 0", logs::Level::Debug},
      {"no start byte", hex("8F 02 00 00 67 D7 00 00 04 00 8F"), "SOR missing", logs::Level::Debug},
      {"junk before start byte", hex("01 8E 02 00 00 67 D7 00 00 04 00 8F"), "SOR missing",
       logs::Level::Debug},
      {"wrong CRC", bad_crc, "Invalid CRC / incomplete message, ignoring msg", logs::Level::Debug},
      {"CRC cut", crc_short, "Error reading CRC failed to fill whole buffer", logs::Level::Warn},
      {"flags cut", over_escape(seven), "Invalid flag ", logs::Level::Info},
      {"TOR cut", over_escape(nine), "TOR missing", logs::Level::Warn},
  };
  for (const auto& c : cases) {
    logs::Capture cap("debug");
    const auto msg = p3::parse_frame(c.bytes, false);
    // A rejected frame is returned as TOR 0 without fields, so callers can tell it from a valid
    // frame with no fields by its TOR.
    EXPECT_EQ(msg.tor, 0) << c.name;
    EXPECT_TRUE(msg.fields.empty()) << c.name;
    const auto recs = cap.find(c.text, "p3::helpers");
    ASSERT_EQ(recs.size(), 1u) << c.name;
    // The exact comparison makes sure that nothing is added to the expected text.
    EXPECT_EQ(recs[0].message, c.text) << c.name;
    EXPECT_EQ(recs[0].level, c.level) << c.name;
    EXPECT_TRUE(cap.contains("Invalid header", "p3::helpers")) << c.name;
  }
}

// Eleven bytes are the shortest frame: ten of header and the end byte. The ten-byte row of the
// rejected frames is the other side of this limit.
TEST(ParseFrame, ElevenBytesAccepted) {
  const auto f = hex("8E 02 00 00 67 D7 00 00 04 00 8F");
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(p3::parse_frame(f, false), (P3Message{{}, 0x0004}));
}

// Versions 0 and 2 are accepted silently. Any other version tried here logs a message but the
// frame is still decoded, so the version is never a reason to reject it.
TEST(ParseFrame, ProtocolVersion) {
  for (std::uint8_t v : {0x00, 0x02}) {
    logs::Capture cap("debug");
    EXPECT_EQ(p3::parse_frame(frame(0x0001, "03 01 07", 0, v), false).tor, 1);
    EXPECT_FALSE(cap.contains("Unexpected protocol version")) << int(v);
  }
  for (std::uint8_t v : {0x01, 0x03, 0x42}) {
    logs::Capture cap("debug");
    EXPECT_EQ(p3::parse_frame(frame(0x0001, "03 01 07", 0, v), false).tor, 1);
    // The version is logged in decimal, so 0x42 appears as 66.
    EXPECT_TRUE(cap.contains("Unexpected protocol version " + std::to_string(v), "p3::helpers"));
  }
}

TEST(ParseFrame, DumpIsUpperCaseHexList) {
  logs::Capture cap("debug");
  p3::parse_frame(hex("8E 02 42 00 AC C5 00 00 16 00 08 00 8F"), true);
  EXPECT_TRUE(cap.contains(">>> [8E, 02, 42, 00, AC, C5, 00, 00, 16, 00, 08, 00, 8F]",
                           "p3::helpers"));
  // Without clearing, the dump of the first call would still be found and the check below would
  // fail.
  cap.clear();
  p3::parse_frame(hex("8E 02 42 00 AC C5 00 00 16 00 08 00 8F"), false);
  EXPECT_FALSE(cap.contains(">>>"));
}

struct FieldFaultCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* text;  // debug/warn text expected, or nullptr
  std::vector<P3Field> fields;
};

// A fault in one field empties the whole list, even when earlier fields were good, but the TOR is
// kept. So a message with a TOR and no fields may come from a damaged field list.
TEST(ParseFrame, FieldFaults) {
  // In the LL row the 4-byte length would be 04 AA BB CC, or 0xCCBBAA04, far past the end. The
  // reader then tries 1-byte lengths, which fit. In the first row 14 is the ten header bytes plus
  // 01 04 AA BB.
  const FieldFaultCase cases[] = {
      {"data past the end", p3::escape_frame(raw_frame(0x0001, "01 04 AA BB", 0, 2, false)),
       "Can't read field data failed to fill whole buffer, data 4/14, TOF: 1, LEN: 4", {}},
      {"data past the end after a good field", frame(0x0001, "03 01 07 01 09 AA"),
       "Can't read field data failed to fill whole buffer", {}},
      {"length byte missing", p3::escape_frame(raw_frame(0x0001, "03 01 07 01", 0, 2, false)),
       "Invalid field len", {}},
      {"4-byte length cut", p3::escape_frame(raw_frame(0x0001, "03 01", 0x01, 2, false)),
       "Invalid field len", {}},
      {"huge 4-byte length", frame(0x0001, "03 FF FF FF FF 01", 0x01),
       "Can't read field data failed to fill whole buffer", {}},
      {"LL set but 1-byte lengths", frame(0x0001, "03 04 AA BB CC DD 05 02 01 00", 0x01),
       "Sender sent invalid message with LL. Tried to parse it without LL and it seems to work",
       {field(0x03, "AA BB CC DD"), field(0x05, "01 00")}},
      {"TOF 0 kept", frame(0x0001, "00 01 05 03 01 07"), "Unexpected field type 0",
       {field(0x00, "05"), field(0x03, "07")}},
  };
  for (const auto& c : cases) {
    logs::Capture cap("debug");
    const auto msg = p3::parse_frame(c.bytes, false);
    EXPECT_EQ(msg.tor, 0x0001) << c.name;
    EXPECT_EQ(msg.fields, c.fields) << c.name;
    EXPECT_TRUE(cap.contains(c.text)) << c.name;
    EXPECT_FALSE(cap.contains("Invalid header")) << c.name;
  }
}

TEST(ParseFields, StartAndLengths) {
  // Fields start at offset 10, right after the header. The first one, 03 01 07, takes three bytes,
  // so offset 13 is the start of the second, and an offset past the end gives an empty list.
  const auto raw = raw_frame(0x0001, "03 01 07 05 02 01 00");
  EXPECT_EQ(p3::parse_fields(raw, 10, false),
            (std::vector<P3Field>{field(0x03, "07"), field(0x05, "01 00")}));
  EXPECT_EQ(p3::parse_fields(raw, 13, false), (std::vector<P3Field>{field(0x05, "01 00")}));
  EXPECT_TRUE(p3::parse_fields(raw, 1000, false).empty());
}

// A frame is built in a fixed order: begin, append the fields, finish. Reading it back with
// parse_frame also proves the CRC, because a wrong one would give TOR 0.
TEST(FrameBuilding, FieldsAndFinish) {
  auto f = p3::begin_frame(0x0001, 0x0000);
  // The value 0x8E is also the start byte, so it comes back intact only if finish_frame escapes
  // it.
  p3::append_field_u8(f, 0x0F, 0x8E);
  p3::append_field_u16(f, 0x05, 0x012C);
  // 123456 is 0x0001E240 and is written low byte first as 40 E2 01 00.
  p3::append_field_u32(f, 0x03, 123456);
  p3::append_field_u64(f, 0x04, 0x0102030405060708ull);
  p3::append_empty_field(f, 0x0A);
  // The length byte can hold at most 255, so 300 bytes are more than one field can carry;
  // append_field cuts them to 255.
  const std::vector<std::uint8_t> long_data(300, 0x41);
  p3::append_field(f, 0x0B, long_data);
  const auto out = p3::finish_frame(f);
  const auto msg = p3::parse_frame(out, false);
  ASSERT_EQ(msg.tor, 1);
  ASSERT_EQ(msg.fields.size(), 6u);
  EXPECT_EQ(msg.fields[0], field(0x0F, "8E"));
  EXPECT_EQ(msg.fields[1], field(0x05, "2C 01"));
  EXPECT_EQ(msg.fields[2], field(0x03, "40 E2 01 00"));
  EXPECT_EQ(msg.fields[3], field(0x04, "08 07 06 05 04 03 02 01"));
  EXPECT_EQ(msg.fields[4], (P3Field{0x0A, 0, {}}));
  EXPECT_EQ(msg.fields[5].len, 255u);
}

}  // namespace
