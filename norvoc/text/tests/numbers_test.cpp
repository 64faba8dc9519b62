/*
 * Runs tables of texts through the integer and real parsers and compares either the value or the
 * exact error. Integer rows go through check, which looks at success before it reads a value or an
 * error. The rows sit mostly at the limits of each type, where an accepted text and an overflow
 * differ by one.
 */
#include "norvoc/text/numbers.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace norvoc::text {
namespace {

using E = NumberError;

// One row of an integer table. An empty value means that parsing must fail, and error then says
// how. It defaults to InvalidDigit, so a row such as {"+", {}} names no error, while an overflow
// row must.
template <class T>
struct IntCase {
  const char* text;
  std::optional<T> value;
  E error = E::InvalidDigit;
};

template <class T>
void check(const IntCase<T>& c, NumberResult<T> r) {
  // Names the row's text in a failure, since the rows share these assertions.
  SCOPED_TRACE(c.text);
  if (c.value) {
    // A failed ASSERT leaves this helper before value() is read from an error result. The caller's
    // loop still goes on to the next row.
    ASSERT_TRUE(r.ok()) << number_error_text(r.error());
    EXPECT_EQ(r.value(), *c.value);
  } else {
    // The unary plus promotes 8-bit values to int, so the message shows a number and not a
    // character.
    ASSERT_FALSE(r.ok()) << +r.value();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DecimalNumbers, UnsignedTakesTheWholeTextWithinRange) {
  // Leading zeros do not count towards the range: "0065535" is still 65535. A minus sign is an
  // invalid digit for unsigned types, even in "-0".
  const IntCase<std::uint16_t> u16[] = {
      {"0", 0},        {"+5", 5},   {"65535", 65535}, {"0065535", 65535},
      {"65536", {}, E::PosOverflow}, {"70000", {}, E::PosOverflow},
      {"", {}, E::Empty}, {"+", {}}, {"-1", {}}, {"-0", {}}, {" 5", {}}, {"5 ", {}}, {"5\r", {}},
      {"0x10", {}}, {"1e3", {}}, {"++1", {}}, {"1.0", {}},
  };
  for (const auto& c : u16) check(c, parse_decimal<std::uint16_t>(c.text));
  const IntCase<std::uint64_t> u64[] = {
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", {}, E::PosOverflow},
      {"99999999999999999999999", {}, E::PosOverflow},
  };
  for (const auto& c : u64) check(c, parse_decimal<std::uint64_t>(c.text));
  check<std::uint32_t>({"4294967296", {}, E::PosOverflow}, parse_decimal<std::uint32_t>("4294967296"));
}

TEST(DecimalNumbers, SignedTakesBothSignsAndBothLimits) {
  // The range is lopsided: -128 fits but 128 does not, so a parser cannot read the magnitude into
  // the same type and negate it afterwards.
  const IntCase<std::int8_t> i8[] = {
      {"127", 127}, {"+25", 25}, {"-128", -128}, {"-0", 0},
      {"128", {}, E::PosOverflow}, {"-129", {}, E::NegOverflow}, {"-", {}}, {"+-1", {}},
  };
  for (const auto& c : i8) check(c, parse_decimal<std::int8_t>(c.text));
  const IntCase<std::int64_t> i64[] = {
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", {}, E::PosOverflow},
      {"-9223372036854775809", {}, E::NegOverflow},
  };
  for (const auto& c : i64) check(c, parse_decimal<std::int64_t>(c.text));
}

TEST(HexNumbers, DigitsOfEitherCaseAndAnOptionalPlus) {
  // "1F4" is 1*256 + 15*16 + 4 = 500. The "0x" prefix is refused.
  const IntCase<std::uint32_t> u32[] = {
      {"1F4", 500}, {"1f4", 500}, {"+A", 10}, {"FFFFFFFF", 0xFFFFFFFFu}, {"0000000A", 10},
      {"100000000", {}, E::PosOverflow}, {"0x1F", {}}, {"G", {}}, {"", {}, E::Empty}, {"-1", {}},
  };
  for (const auto& c : u32) check(c, parse_hex<std::uint32_t>(c.text));
  // Hex text is a sign and a magnitude, not a bit pattern: "80" is 128 and overflows, and -128
  // must be written "-80".
  const IntCase<std::int8_t> i8[] = {
      {"-A", -10}, {"7F", 127}, {"80", {}, E::PosOverflow}, {"-80", -128}, {"-81", {}, E::NegOverflow},
  };
  for (const auto& c : i8) check(c, parse_hex<std::int8_t>(c.text));
  check<std::uint8_t>({"FF", 255}, parse_hex<std::uint8_t>("FF"));
}

TEST(NumberErrors, TextsAndKinds) {
  EXPECT_EQ(number_error_text(E::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(number_error_text(E::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(number_error_text(E::PosOverflow), "number too large to fit in target type");
  EXPECT_EQ(number_error_text(E::NegOverflow), "number too small to fit in target type");
  EXPECT_EQ(number_error_kind(E::InvalidDigit), "InvalidDigit");
}

TEST(RealNumbers, DecimalFormsOnlyNeverNanOrInfinity) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Too small and too large are treated differently: "1e-400" becomes 0.0, while "1e400" is an
  // error and not infinity.
  const Case cases[] = {
      {"-67.5", -67.5}, {"+1.25", 1.25}, {"3", 3.0}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0},
      {"2.5E-2", 0.025}, {"-0", -0.0}, {"1e-400", 0.0},
      {"", {}}, {"nan", {}}, {"NaN", {}}, {"inf", {}}, {"-inf", {}}, {"infinity", {}}, {"1e400", {}},
      {"-1e400", {}}, {".", {}}, {"-", {}}, {"e5", {}}, {"1e", {}}, {"1e+", {}}, {" 1", {}}, {"1 ", {}},
      {"0x1p3", {}}, {"1,5", {}}, {"1.5.", {}}, {"--1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_double(c.text);
    ASSERT_EQ(r.ok(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(r.value(), *c.value);
      // -0.0 equals 0.0 in the comparison above, so the sign of "-0" needs its own check.
      EXPECT_EQ(std::signbit(r.value()), std::signbit(*c.value));
    }
  }
  EXPECT_EQ(parse_double("").error(), E::Empty);
  EXPECT_EQ(parse_double("1e400").error(), E::PosOverflow);
}

TEST(RealNumbers, SinglePrecisionIsRoundedOnceAndHasItsOwnRange) {
  EXPECT_EQ(parse_float("-67.5").value(), -67.5f);
  EXPECT_EQ(parse_float("0.1").value(), 0.1f);
  EXPECT_EQ(parse_float("1e39").error(), E::PosOverflow);  // fits a double, not a float
  EXPECT_FALSE(parse_float("nan").ok());
}

}  // namespace
}  // namespace norvoc::text
