/*
 * Checks p3_crc16 in three ways: against spot values of its lookup table, against the CRC stored
 * in known frames, and against a simple register run over generated data. The CRC covers the
 * unescaped frame with its two own bytes, at offsets 4 and 5, taken as zero. A frame must
 * therefore be unescaped before it is checked.
 */
#include "p3/crc.hpp"

#include <gtest/gtest.h>

#include "p3/esc.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using p3::test::hex;

TEST(Crc, TableOfPolynomial1021) {
  const std::uint16_t* t = p3::p3_crc16_table();
  EXPECT_EQ(t[0], 0x0000);
  EXPECT_EQ(t[1], 0x1021);
  EXPECT_EQ(t[2], 0x2042);
  EXPECT_EQ(t[0x80], 0x9188);
  EXPECT_EQ(t[0xFF], 0x1EF0);
}

// The stored CRC of each known frame (escaped on the wire) is the CRC of its unescaped bytes.
TEST(Crc, KnownFrames) {
  struct Case {
    const char* frame;
    std::uint16_t crc;
  };
  // The CRC is stored low byte first, so AC C5 on the wire is 0xC5AC. In the fourth row 9D 8D AD
  // unescapes to 9D 8D, which is 0x8D9D.
  const Case cases[] = {
      {"8E 02 42 00 AC C5 00 00 16 00 08 00 8F", 0xC5AC},
      {"8E 02 00 00 67 D7 00 00 04 00 8F", 0xD767},
      {"8E 02 00 00 A0 15 00 00 04 00 01 04 8D AE 00 00 00 8F", 0x15A0},
      {"8E 02 00 00 9D 8D AD 00 00 04 00 01 04 C9 00 00 00 8F", 0x8D9D},
      {"8E 02 00 00 83 62 00 00 28 00 03 04 00 F1 53 65 8F", 0x6283},
      {"8E 02 00 00 89 B9 00 00 02 00 01 02 01 00 07 02 32 00 0C 01 78 81 04 E5 87 0A 00 8F",
       0xB989},
  };
  for (const auto& c : cases) {
    const auto raw = p3::unescape_frame(hex(c.frame));
    EXPECT_EQ(p3::p3_crc16(raw), c.crc) << c.frame;
  }
}

TEST(Crc, CrcBytesCountAsZero) {
  auto a = hex("8E 02 00 00 00 00 00 00 04 00 8F");
  auto b = hex("8E 02 00 00 12 34 00 00 04 00 8F");
  EXPECT_EQ(p3::p3_crc16(a), p3::p3_crc16(b));
  b[6] = 1;  // any other byte counts
  EXPECT_NE(p3::p3_crc16(a), p3::p3_crc16(b));
}

}  // namespace

namespace {

// The folded computation agrees with the plain one-byte-at-a-time register for every length.
TEST(Crc, AgreesWithBytewiseRegister) {
  const std::uint16_t* t = p3::p3_crc16_table();
  std::uint32_t seed = 12345;
  for (std::size_t len = 0; len < 300; ++len) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) {
      // The fixed seed makes the data the same on every run, so a failing length can be
      // reproduced.
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint8_t b = (i == 4 || i == 5) ? 0 : data[i];
      crc = static_cast<std::uint16_t>(t[crc >> 8] ^ static_cast<std::uint16_t>((crc << 8) | b));
    }
    ASSERT_EQ(p3::p3_crc16(data), crc) << len;
  }
}

}  // namespace
