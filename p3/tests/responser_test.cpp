// Frames sent to decoders, checked byte for byte against known frames, and read back.

#include "p3/responser.hpp"

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/crc.hpp"
#include "p3/esc.hpp"
#include "p3/helpers.hpp"
#include "p3/lib.hpp"
#include "p3/msg_time_sync.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using p3::test::hex;
using p3::test::to_hex;

// The frame is already built when the table is initialised; the expected bytes are kept as hex
// text so that they can be read next to it.
struct BuilderCase {
  const char* name;
  std::vector<std::uint8_t> built;
  const char* expected;
};

TEST(Responser, GoldenFrames) {
  // Escaping writes 8D followed by the byte plus 0x20, so 142, which is 8E, becomes 8D AE. It also
  // covers the CRC: for 201 the CRC bytes 9D 8D go out as 9D 8D AD, so escaping has to come after
  // the CRC is filled in. Time sync carries seconds in four bytes, the time reply microseconds in
  // eight.
  const BuilderCase cases[] = {
      {"discovery", p3::discovery_request_frame(), "8E 02 42 00 AC C5 00 00 16 00 08 00 8F"},
      {"discovery wrapper", p3::discovery_request(), "8E 02 42 00 AC C5 00 00 16 00 08 00 8F"},
      {"resend all", p3::resend_request_frame(std::nullopt), "8E 02 00 00 67 D7 00 00 04 00 8F"},
      {"resend all wrapper", p3::resend_from_frame(std::nullopt),
       "8E 02 00 00 67 D7 00 00 04 00 8F"},
      {"resend from 142 (escaped data)", p3::resend_from_frame(142),
       "8E 02 00 00 A0 15 00 00 04 00 01 04 8D AE 00 00 00 8F"},
      {"resend from 201 (escaped CRC)", p3::resend_from_frame(201),
       "8E 02 00 00 9D 8D AD 00 00 04 00 01 04 C9 00 00 00 8F"},
      {"time sync", p3::time_sync_frame(1'700'000'000u),
       "8E 02 00 00 83 62 00 00 28 00 03 04 00 F1 53 65 8F"},
      {"time reply", p3::time_reply_frame(std::nullopt, 1'700'000'000'000'000),
       "8E 02 00 00 AB C5 00 00 24 00 01 08 00 40 1E 18 24 0A 06 00 8F"},
      {"time reply with id", p3::time_reply_frame(std::string("0A87E5"), 1'700'000'000'000'000),
       "8E 02 00 00 F8 56 00 00 24 00 01 08 00 40 1E 18 24 0A 06 00 81 04 E5 87 0A 00 8F"},
  };
  for (const auto& c : cases) {
    // Both sides pass through to_hex, so spacing in the expected text does not matter and a
    // failure prints readable bytes.
    EXPECT_EQ(to_hex(c.built), to_hex(hex(c.expected))) << c.name;
    // Every built frame reads back with its CRC intact.
    EXPECT_NE(p3::parse_frame(c.built, false).tor, 0) << c.name;
  }
}

TEST(Responser, DecoderIdForms) {
  const auto plain = p3::time_reply_frame(std::string("0A87E5"), 5);
  // A leading plus, lower case and extra leading zeros are accepted. The time is fixed at 5, so
  // any difference in the frames could only come from the id.
  for (const char* id : {"+0A87E5", "0a87e5", "000000000A87E5", "+0a87E5"}) {
    EXPECT_EQ(to_hex(p3::time_reply_frame(std::string(id), 5)), to_hex(plain)) << id;
  }
}

TEST(Responser, InvalidDecoderIdIsLoggedAndLeftOut) {
  logs::Capture cap("debug");
  const auto without = p3::time_reply_frame(std::nullopt, 5);
  // Besides non-hex text, these cover a trailing space, a sign, a 0x prefix and 100000000, which
  // is one more than 32 bits can hold. The reply is still built, exactly as if no id had been
  // given.
  for (const char* id : {"", "+", "XYZ", "0A87E5 ", "100000000", "-1", "0x12"}) {
    cap.clear();
    EXPECT_EQ(to_hex(p3::time_reply_frame(std::string(id), 5)), to_hex(without)) << id;
    EXPECT_TRUE(cap.contains("Unable to parse decoder_id", "p3::helpers")) << id;
  }
  EXPECT_EQ(p3::parse_decoder_id("FFFFFFFF"), 0xFFFFFFFFu);
  // The limit is on the value and not on the digit count: sixteen digits pass when the upper eight
  // are zero.
  EXPECT_EQ(p3::parse_decoder_id("00000000FFFFFFFF"), 0xFFFFFFFFu);
}

TEST(Responser, VersionReply) {
  const auto reply = p3::version_reply_frame(std::nullopt);
  const auto raw = p3::unescape_frame(reply);
  // Counted after unescaping: 10 header bytes, 1 end byte, 7 fields with 2 bytes of tag and length
  // each, and 35 data bytes make 60. The id field below adds 2 + 4, giving 66.
  EXPECT_EQ(raw.size(), 60u);
  EXPECT_EQ(raw[2], 0x42);
  EXPECT_EQ(raw[3], 0x00);
  const auto msg = p3::parse_frame(reply, false);
  ASSERT_EQ(msg.tor, p3::kTorVersion);
  ASSERT_EQ(msg.fields.size(), 7u);
  EXPECT_EQ(msg.fields[0], (p3::P3Field{0x01, 1, {0x10}}));
  EXPECT_EQ(std::string(msg.fields[1].data.begin(), msg.fields[1].data.end()), "AMBrc Decoder");
  EXPECT_EQ(std::string(msg.fields[2].data.begin(), msg.fields[2].data.end()), "3.3");
  EXPECT_EQ(msg.fields[3], (p3::P3Field{0x04, 4, {0x00, 0x9F, 0xBF, 0x46}}));
  EXPECT_EQ(msg.fields[4].tof, 0x08);
  EXPECT_EQ(msg.fields[4].len, 8u);
  EXPECT_EQ(msg.fields[5], (p3::P3Field{0x0A, 2, {0x17, 0x0A}}));
  EXPECT_EQ(msg.fields[6], (p3::P3Field{0x0C, 4, {0x01, 0x00, 0x00, 0x00}}));
  // The 0x08 value is the same in every reply.
  EXPECT_EQ(p3::version_reply_frame(std::nullopt), reply);

  const auto with_id = p3::version_reply_frame(std::string("0A87E5"));
  const auto raw_id = p3::unescape_frame(with_id);
  EXPECT_EQ(raw_id.size(), 66u);
  const auto msg_id = p3::parse_frame(with_id, false);
  ASSERT_EQ(msg_id.fields.size(), 8u);
  EXPECT_EQ(msg_id.fields[7], (p3::P3Field{0x81, 4, {0xE5, 0x87, 0x0A, 0x00}}));
}

TEST(Responser, SystemClockIsMicroseconds) {
  const std::int64_t before = p3::system_time_us();
  const auto msg = p3::parse_frame(p3::time_reply_frame(std::nullopt), false);
  const std::int64_t after = p3::system_time_us();
  ASSERT_EQ(msg.tor, p3::kTorTime);
  ASSERT_EQ(msg.fields.size(), 1u);
  std::int64_t v = 0;
  // Rebuilds the little-endian number from its last byte down. The two clock readings around the
  // call bracket it, which assumes the system clock is not set back in between.
  for (int i = 7; i >= 0; --i) v = (v << 8) | msg.fields[0].data[static_cast<std::size_t>(i)];
  EXPECT_GE(v, before);
  EXPECT_LE(v, after);
  EXPECT_GT(before, 1'600'000'000'000'000);  // microseconds, not seconds or nanoseconds
  EXPECT_LT(before, 5'000'000'000'000'000);
}

}  // namespace
