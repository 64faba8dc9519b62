/*
 * Checks strict decoding of a database URL given as Base64, and two small text helpers. The
 * decoding cases are rows of one table run through a single parameterized body, which captures the
 * log around the call and compares both the result and the records left behind. The UTF-8 and
 * colon checks stand alone.
 */
#include "common/base64.hpp"
#include "common/common_args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logs/log.hpp"

namespace {

struct DbeCase {
  const char* name;
  std::string value;                  // the --de text
  std::optional<std::string> url;     // decoded URL or nullopt
  // Kept apart from url because nullopt comes in two kinds: text that isn't canonical Base64
  // warns, while valid Base64 whose bytes aren't UTF-8 fails silently.
  bool warned;                        // "Invalid DBE url" logged
};

class DbeTable : public testing::TestWithParam<DbeCase> {};

TEST_P(DbeTable, DecodesOnlyCanonicalBase64) {
  const auto& c = GetParam();
  logs::Capture cap("debug");
  EXPECT_EQ(common::decode_dbe_url(c.value), c.url);
  const auto warns = cap.find("Invalid DBE url", "common");
  EXPECT_EQ(warns.size(), c.warned ? 1U : 0U);
  if (c.warned) {
    EXPECT_EQ(warns[0].level, logs::Level::Warn);
  }
  EXPECT_EQ(cap.records().size(), c.warned ? 1U : 0U);
}

// "mysql://u:p@h/db" in Base64 ends in "=".
const std::string kMysql = "mysql://u:p@h/db";
// Sixteen bytes are five groups of three and one over, hence 24 characters with two pads.
const std::string kMysqlB64 = "bXlzcWw6Ly91OnBAaC9kYg==";

// Unused bits must be zero: in "bXk=" the k is 36, binary 100100, with its two spare low bits
// clear, but l is 37 and sets one, so "bXl=" is refused. The row names become test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, DbeTable,
    testing::Values(
        DbeCase{"mysql_url", kMysqlB64, kMysql, false},
        DbeCase{"one_pad", "bXlzcWw6Ly91OnBAaC9kYjE=", "mysql://u:p@h/db1", false},
        DbeCase{"no_pad", "bXlzcWw6Ly91OnBAaC9kYjEy", "mysql://u:p@h/db12", false},
        DbeCase{"empty_is_empty_text", "", std::string(), false},
        DbeCase{"final_pad_removed", "bXlzcWw6Ly91OnBAaC9kYg=", std::nullopt, true},
        DbeCase{"all_pad_removed", "bXlzcWw6Ly91OnBAaC9kYg", std::nullopt, true},
        DbeCase{"line_break_inside", "bXlzcWw6Ly91\nOnBAaC9kYg==", std::nullopt, true},
        DbeCase{"trailing_newline", kMysqlB64 + "\n", std::nullopt, true},
        DbeCase{"blank_inside", "bXlz cWw6Ly91OnBAaC9kYg==", std::nullopt, true},
        DbeCase{"pad_in_middle", "bX==bXlz", std::nullopt, true},
        DbeCase{"two_bytes", "bXk=", "my", false},
        DbeCase{"non_zero_unused_bits_my", "bXl=", std::nullopt, true},
        DbeCase{"symbol_after_pad", "bX=z", std::nullopt, true},
        DbeCase{"three_pads", "b===", std::nullopt, true},
        DbeCase{"non_zero_unused_bits_two", "bXm=", std::nullopt, true},
        DbeCase{"non_zero_unused_bits_one", "bR==", std::nullopt, true},
        DbeCase{"url_safe_alphabet", "-_-_", std::nullopt, true},
        DbeCase{"standard_alphabet_plus_slash", "+/+/", std::nullopt, false},  // not UTF-8
        DbeCase{"invalid_utf8_silent", "/w==", std::nullopt, false},
        DbeCase{"utf8_text", "w6k=", "\xC3\xA9", false}),
    [](const auto& info) { return info.param.name; });

TEST(Utf8, RefusesMalformedSequences) {
  EXPECT_TRUE(common::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(common::is_valid_utf8("\xE2\x82\xAC \xF0\x9F\x8F\x81"));
  EXPECT_FALSE(common::is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(common::is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(common::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(common::is_valid_utf8("\xE2\x82"));          // cut short
  // A continuation byte with no lead byte before it.
  EXPECT_FALSE(common::is_valid_utf8("\x80"));
}

// No value, no colon and a leading colon all give an empty string, so a caller can't tell them
// apart.
TEST(BeforeColon, CutsAtTheFirstColon) {
  EXPECT_EQ(common::before_colon(std::nullopt), "");
  EXPECT_EQ(common::before_colon(std::string("localhost")), "");
  EXPECT_EQ(common::before_colon(std::string(":5403")), "");
  EXPECT_EQ(common::before_colon(std::string("mongodb://h:27017")), "mongodb");
  EXPECT_EQ(common::before_colon(std::string("redis://h")), "redis");
}

}  // namespace
