/*
 * Checks that an error line quotes its text and ends the line.
 */
#include "norvoc/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorLine, IsTheQuotedTextAfterError) {
  EXPECT_EQ(norvoc::error_line("channel closed,bad"), "Error: \"channel closed,bad\"\n");
}

}  // namespace
