/*
 * Checks that ws::append_text_frame adds a WebSocket text frame, header then payload, behind what
 * the string already holds, with payload sizes on both sides of each change in header length.
 */
#include "ws/ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FrameCase {
  std::size_t payload;
  std::vector<unsigned char> header;
};

class TextFrame : public ::testing::TestWithParam<FrameCase> {};

// The three length forms of a server frame, at their edges.
TEST_P(TextFrame, HeaderThenPayload) {
  const auto& c = GetParam();
  const std::string payload(c.payload, 'x');
  std::string out = "before";
  ws::append_text_frame(out, payload);
  // Must hold before the loop below indexes into out.
  ASSERT_EQ(out.size(), 6 + c.header.size() + c.payload);
  EXPECT_EQ(out.substr(0, 6), "before");
  for (std::size_t i = 0; i < c.header.size(); ++i) {
    // A plain char may be signed, and 0x81 would then compare as -127.
    EXPECT_EQ(static_cast<unsigned char>(out[6 + i]), c.header[i]) << "byte " << i;
  }
  EXPECT_EQ(out.substr(6 + c.header.size()), payload);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, TextFrame,
    ::testing::Values(FrameCase{0, {0x81, 0}}, FrameCase{125, {0x81, 125}},
                      FrameCase{126, {0x81, 126, 0, 126}}, FrameCase{65535, {0x81, 126, 0xFF, 0xFF}},
                      FrameCase{65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}}));

}  // namespace
