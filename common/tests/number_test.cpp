#include "common/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct NumberCase {
  const char* text;
  std::uint64_t max;
  std::uint64_t value;    // when error is empty
  const char* error;      // "" for success
};

class NumberTable : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTable, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto r = common::parse_unsigned(c.text, c.max);
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.value);
  } else {
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr std::uint64_t u8 = 255, u16 = 65535, u32 = 4294967295ULL, u64 = UINT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    Texts, NumberTable,
    testing::Values(NumberCase{"0", u8, 0, ""}, NumberCase{"255", u8, 255, ""},
                    NumberCase{"256", u8, 0, kLarge}, NumberCase{"+7", u8, 7, ""},
                    NumberCase{"007", u8, 7, ""}, NumberCase{"65535", u16, 65535, ""},
                    NumberCase{"65536", u16, 0, kLarge}, NumberCase{"70000", u16, 0, kLarge},
                    NumberCase{"4294967295", u32, 4294967295ULL, ""},
                    NumberCase{"4294967296", u32, 0, kLarge},
                    NumberCase{"18446744073709551615", u64, UINT64_MAX, ""},
                    NumberCase{"18446744073709551616", u64, 0, kLarge},
                    NumberCase{"", u32, 0, kEmpty}, NumberCase{"+", u32, 0, kDigit},
                    NumberCase{"-1", u32, 0, kDigit}, NumberCase{"-0", u32, 0, kDigit},
                    NumberCase{"++1", u32, 0, kDigit}, NumberCase{" 1", u32, 0, kDigit},
                    NumberCase{"1 ", u32, 0, kDigit}, NumberCase{"abc", u16, 0, kDigit},
                    NumberCase{"12a", u16, 0, kDigit}, NumberCase{"0x10", u16, 0, kDigit},
                    NumberCase{"1e3", u16, 0, kDigit}, NumberCase{"1.0", u16, 0, kDigit},
                    NumberCase{"１", u16, 0, kDigit},
                    // Read left to right: the overflow comes before the stray letter.
                    NumberCase{"99999x", u16, 0, kLarge}, NumberCase{"9x99999", u16, 0, kDigit}));

TEST(ParseNumber, TypedForms) {
  EXPECT_EQ(*common::parse_number<std::uint8_t>("255"), 255);
  EXPECT_EQ(common::parse_number<std::uint8_t>("256").error(), kLarge);
  EXPECT_EQ(*common::parse_number<std::uint16_t>("+65535"), 65535);
  EXPECT_EQ(*common::parse_number<std::uint32_t>("4294967295"), 4294967295U);
}

}  // namespace
