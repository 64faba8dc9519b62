/*
 * Pins how quoted_debug wraps a text in quotes and escapes it, while single quotes and non-ASCII
 * letters pass through unchanged.
 */
#include "logs/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QuotedDebug, EscapesQuotesBackslashesAndControlCharacters) {
  using logs::quoted_debug;
  EXPECT_EQ(quoted_debug(""), "\"\"");
  EXPECT_EQ(quoted_debug("Connection refused (os error 111)"),
            "\"Connection refused (os error 111)\"");
  EXPECT_EQ(quoted_debug("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_debug("l1\nl2\r\t"), R"("l1\nl2\r\t")");
  // The explicit length 4 keeps the bytes after the embedded NUL.
  EXPECT_EQ(quoted_debug(std::string("x\0y\x1b", 4)), R"("x\0y\u{1b}")");
  EXPECT_EQ(quoted_debug("Zürich 'q'"), "\"Zürich 'q'\"");
}


}  // namespace
