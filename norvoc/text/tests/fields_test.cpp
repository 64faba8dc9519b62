/*
 * Checks text helpers against literal inputs: cutting and trimming fields, searching with
 * patterns, and showing bytes as readable text. The field tests compare views with whole lists, so
 * the number and order of fields count as well as their contents. The pattern tests cover search,
 * captures, a rejected pattern and the cost of a long line.
 */
#include "norvoc/text/fields.hpp"
#include "norvoc/text/bytes_text.hpp"
#include "norvoc/text/pattern.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvoc::text {
namespace {

using V = std::vector<std::string_view>;

TEST(Fields, SplitAtKeepsEmptyFields) {
  // Three separators give four fields, so a separator at the end leaves an empty last field and an
  // empty text is still one empty field.
  EXPECT_EQ(split_at("a;;b;", ';'), (V{"a", "", "b", ""}));
  EXPECT_EQ(split_at("", ';'), (V{""}));
  EXPECT_EQ(split_at("@", '@'), (V{"", ""}));
}

TEST(Fields, WhiteSpaceIsUnicodeWhiteSpace) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", em = "\xE2\x80\x83";
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(nbsp + "x" + ideographic), "x");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(split_white_space(" 1  2\t3" + em + "4 "), (V{"1", "2", "3", "4"}));
  // A run of blanks acts as one separator and the edges yield nothing, so a blank text has no
  // fields, unlike with split_at.
  EXPECT_EQ(split_white_space("   "), V{});
  // Not white space: U+00E9 and U+200B (zero width space).
  EXPECT_EQ(split_white_space("\xC3\xA9 \xE2\x80\x8B"), (V{"\xC3\xA9", "\xE2\x80\x8B"}));
}

TEST(Pattern, SearchesUnanchoredUnlessAnchored) {
  const Pattern any_semicolon(".*;.*");
  EXPECT_TRUE(any_semicolon.found_in("CONFGET;00"));
  EXPECT_FALSE(any_semicolon.found_in("rrActive"));
  EXPECT_TRUE(Pattern(".*;*").found_in(""));
  EXPECT_TRUE(Pattern("CONFGET;00").found_in("xxCONFGET;00yy"));
  EXPECT_FALSE(Pattern("^GETMODE;OPERATION").found_in(" GETMODE;OPERATION"));
  // The result holds the two groups without the whole match in front.
  const auto groups = Pattern("^GETTIME;(.*);(.*)").captures("GETTIME;2024-05-01;12:00:00");
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<std::string>{"2024-05-01", "12:00:00"}));
  EXPECT_FALSE(Pattern("^x").captures("y"));
  EXPECT_EQ(Pattern("[0-9]*;[0-9]*").text(), "[0-9]*;[0-9]*");
  EXPECT_THROW(Pattern("(unclosed"), std::invalid_argument);
}

TEST(Pattern, LongGarbageLinesAreCheap) {
  const std::string line(8192, 'a');
  EXPECT_FALSE(Pattern("^(a*)*b").found_in(line));  // exponential for a backtracking engine
}

TEST(BytesText, HexListAndEscapedAscii) {
  const std::uint8_t bytes[] = {0x0A, 0xFF, 0x41};
  EXPECT_EQ(hex_list(bytes), "[0A, FF, 41]");
  EXPECT_EQ(hex_list({}), "[]");
  // Escapes use lower-case hex digits, whereas hex_list writes upper-case ones.
  EXPECT_EQ(escape_ascii("n@AckPing@$\n\t\r\\'\"\x01\xE9"), "n@AckPing@$\\n\\t\\r\\\\\\'\\\"\\x01\\xe9");
}

}  // namespace
}  // namespace norvoc::text
