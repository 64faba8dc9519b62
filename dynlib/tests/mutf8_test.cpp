// Modified UTF-8 (JNI strings) to UTF-8 and back: NUL, surrogate pairs, broken input.

#include "dynlib/mutf8.hpp"

#include <gtest/gtest.h>

namespace {

using dynlib::modified_from_utf8;
using dynlib::utf8_from_modified;

// The length is given because the constructor from a plain C string would stop at the NUL and give
// an empty text.
const std::string kNul("\0", 1);
// U+FFFD in UTF-8, the same three bytes in modified form.
constexpr const char* kFffd = "\xEF\xBF\xBD";

// Texts both forms can hold, in both forms.
TEST(ModifiedUtf8, BothWays) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string modified;
  };
  // Literals such as "\x80" "b" are split because a hexadecimal escape would otherwise take the b
  // as another digit. For U+1F600 the surrogates are D83D and DE00, hence ED A0 BD and ED B8 80.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ASCII", "8E02 {\"msg\"}", "8E02 {\"msg\"}"},
      {"NUL", "a" + kNul + "b", "a\xC0\x80" "b"},
      {"two bytes", "\xC3\xA9", "\xC3\xA9"},                       // U+00E9
      {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},             // U+20AC
      {"last of the plane", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},       // U+FFFF
      {"U+1F600", "\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
      {"U+10000", "\xF0\x90\x80\x80", "\xED\xA0\x80\xED\xB0\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},
      {"mixed", "x\xF0\x9F\x98\x80" + kNul + "\xC3\xA9",
       "x\xED\xA0\xBD\xED\xB8\x80\xC0\x80\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // Each row is checked in both directions, so a row belongs here only if its conversion loses
    // nothing.
    EXPECT_EQ(modified_from_utf8(c.utf8), c.modified) << c.name;
    EXPECT_EQ(utf8_from_modified(c.modified), c.utf8) << c.name;
  }
}

// The number of replacements matters as much as their presence: it shows how many bytes the
// decoder skipped for each broken sequence.
TEST(ModifiedUtf8, UnconvertibleModifiedBecomesReplacement) {
  const std::string r = kFffd;
  struct Case {
    const char* name;
    std::string modified;
    std::string utf8;
  };
  // The four-byte form gives four replacements because F0 is no lead byte here and the three bytes
  // after it are strays. An overlong or cut sequence is skipped whole and gives one.
  const std::vector<Case> cases = {
      {"lone high surrogate", "\xED\xA0\xBD", r},
      {"lone high surrogate then text", "\xED\xA0\xBDx", r + "x"},
      {"lone low surrogate", "\xED\xB8\x80", r},
      {"pair reversed", "\xED\xB8\x80\xED\xA0\xBD", r + r},
      {"high then high", "\xED\xA0\xBD\xED\xA0\xBD\xED\xB8\x80", r + "\xF0\x9F\x98\x80"},
      {"four-byte form", "\xF0\x9F\x98\x80", r + r + r + r},
      {"stray continuation", "a\x80" "b", "a" + r + "b"},
      {"cut sequence", "a\xE2\x82", "a" + r},
      {"cut sequence then text", "\xE2\x82z", r + "z"},
      {"overlong slash", "\xC0\xAF", r},
      {"overlong three bytes", "\xE0\x80\x80", r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_from_modified(c.modified), c.utf8) << c.name;
}

TEST(ModifiedUtf8, InvalidUtf8BecomesReplacement) {
  const std::string r = kFffd;
  struct Case {
    const char* name;
    std::string utf8;
    std::string modified;
  };
  // One replacement per row: the decoder reads the full length before it refuses a surrogate, an
  // overlong form or a value such as 110000, and a cut sequence is skipped up to where it ends.
  const std::vector<Case> cases = {
      {"encoded surrogate", "\xED\xA0\xBD", r},
      {"overlong NUL", "\xC0\x80", r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r},
      {"lone byte", "a\xFF" "b", "a" + r + "b"},
      {"cut four-byte sequence", "\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) EXPECT_EQ(modified_from_utf8(c.utf8), c.modified) << c.name;
}

}  // namespace
