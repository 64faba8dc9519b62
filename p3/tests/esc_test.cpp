/*
 * Checks that escape_frame and unescape_frame undo each other and pins what unescaping does with
 * irregular input. Escaping replaces 8D, 8E and 8F by 8D followed by the value plus 0x20, but
 * copies the first two bytes and the last one, so the frame marks stay recognisable. Unescaping
 * remembers a pending escape until a byte of at least 0x21 arrives.
 */
#include "p3/esc.hpp"

#include <gtest/gtest.h>

#include "p3/tests/test_bytes.hpp"

namespace {

using p3::test::hex;
using p3::test::to_hex;

TEST(Esc, EscapeTable) {
  struct Case {
    const char* name;
    const char* raw;
    const char* escaped;
  };
  // In the data row 8D 8E 8F becomes 8D AD 8D AE 8D AF, while the closing 8F is copied as it is.
  const Case cases[] = {
      {"nothing to escape", "8E 02 00 00 67 D7 00 00 04 00 8F", "8E 02 00 00 67 D7 00 00 04 00 8F"},
      {"data bytes", "8E 02 00 00 01 02 00 00 04 00 01 03 8D 8E 8F 8F",
       "8E 02 00 00 01 02 00 00 04 00 01 03 8D AD 8D AE 8D AF 8F"},
      {"crc byte", "8E 02 00 00 9D 8D 00 00 04 00 8F", "8E 02 00 00 9D 8D AD 00 00 04 00 8F"},
      {"version and end copied", "8E 8E 8F 8F", "8E 8E 8D AF 8F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(p3::escape_frame(hex(c.raw))), to_hex(hex(c.escaped))) << c.name;
    // Unescaping gives the frame back (except a version byte that itself needs escaping).
    if (std::string_view(c.name) != "version and end copied") {
      EXPECT_EQ(to_hex(p3::unescape_frame(hex(c.escaped))), to_hex(hex(c.raw))) << c.name;
    }
  }
}

TEST(Esc, UnescapeQuirks) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // In 8D 05 30 the 05 is below 0x21 and is copied without using up the escape, so 30 is still
  // reduced to 10.
  const Case cases[] = {
      {"no escape byte", "01 02 8E 8F", "01 02 8E 8F"},
      {"plain", "8D AE 01", "8E 01"},
      {"double escape stays pending", "8D 8D AF", "8F"},
      {"low byte after escape is copied, next high byte still reduced", "8D 05 30", "05 10"},
      {"0x20 copied", "8D 20 21", "20 01"},
      {"escape at the end", "01 8D", "01"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(p3::unescape_frame(hex(c.in))), to_hex(hex(c.out))) << c.name;
  }
}

TEST(Esc, RoundTripEveryByteValue) {
  std::vector<std::uint8_t> raw = {0x8E, 0x02};
  for (int i = 0; i < 256; ++i) raw.push_back(static_cast<std::uint8_t>(i));
  raw.push_back(0x8F);
  const auto esc = p3::escape_frame(raw);
  // Only 8D, 8E and 8F among the 256 values grow by a byte, hence three more bytes.
  EXPECT_EQ(esc.size(), raw.size() + 3);
  for (std::size_t i = 1; i + 1 < esc.size(); ++i) {
    EXPECT_TRUE(esc[i] != 0x8E && esc[i] != 0x8F) << i;
  }
  EXPECT_EQ(p3::unescape_frame(esc), raw);
}

}  // namespace

namespace {

// The run-copying unescape agrees with the plain byte-by-byte rule on random bytes rich in
// escape bytes and small values.
TEST(Esc, UnescapeAgreesWithBytewiseRule) {
  std::uint32_t seed = 777;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> in(static_cast<std::size_t>(round % 40));
    for (auto& b : in) {
      seed = seed * 1103515245u + 12345u;
      const unsigned r = (seed >> 16) % 6;
      // About a sixth of the bytes are escapes and another sixth lie below 0x22, on both sides of
      // the 0x21 limit. Evenly spread bytes would seldom reach these cases.
      b = r == 0 ? 0x8D : r == 1 ? static_cast<std::uint8_t>((seed >> 8) % 0x22) : static_cast<std::uint8_t>(seed >> 24);
    }
    std::vector<std::uint8_t> expected;
    bool pending = false;
    for (std::uint8_t b : in) {
      if (b == 0x8D) {
        pending = true;
      } else if (pending && b >= 0x21) {
        expected.push_back(static_cast<std::uint8_t>(b - 0x20));
        pending = false;
      } else {
        expected.push_back(b);
      }
    }
    ASSERT_EQ(p3::unescape_frame(in), expected) << to_hex(in);
  }
}

}  // namespace
