#include "norvoc/text/utf8.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace norvoc::text {
namespace {

TEST(Utf8, CheckFindsTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain@Ping@$", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
      {"ab\xFF", Utf8Error{2, 1}},
      {"a\xC0\xAF", Utf8Error{1, 1}},              // overlong "/"
      {"a\xE0\x80\xAF", Utf8Error{1, 1}},          // overlong three-byte form
      {"\xED\xA0\x80", Utf8Error{0, 1}},           // surrogate
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},       // above U+10FFFF
      {"x\xE2\x82y", Utf8Error{1, 2}},             // cut three-byte sequence
      {"x\xE2\x82", Utf8Error{1, std::nullopt}},   // input ends inside a sequence
      {"\x80", Utf8Error{0, 1}},                   // lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(check_utf8(c.bytes), c.error);
  }
  EXPECT_EQ(Utf8Error({2, 1}).text(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(Utf8Error({1, std::nullopt}).text(), "incomplete utf-8 byte sequence from index 1");
}

TEST(Utf8, LossyDecodeReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ok", "ok"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"a\xE2\x82" "b", "a" + r + "b"},              // one replacement for the cut sequence
      {"\xE2\x82", r},                                // cut at the end
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                            // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},                    // surrogate: each byte on its own
      {"\xFF\xFE", r + r},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},   // bad prefix, then a good euro sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
    EXPECT_FALSE(check_utf8(decode_utf8_lossy(c.bytes)).has_value());
  }
}

}  // namespace
}  // namespace norvoc::text
