/*
 * Cuts and trims text as views, with one byte-level white-space test beneath everything but the
 * single-character split. The trimmers peel one character at a time off an end until that test
 * answers 0, and the blank-run splitter alternates between scanning for the next white space and
 * trimming it away.
 */
#include "norvoc/text/fields.hpp"

namespace norvoc::text {

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    // The piece is stored before this check, so the text after the last separator counts too: "a;"
    // leaves "", which is pushed before the loop ends.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::size_t white_space_length(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && t.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return b(2) >= 0x80 ? 3 : 0;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {

// Length of the white-space character ending at the end of `t`, 0 when none.
std::size_t white_space_length_before_end(std::string_view t) {
  // Tries the shortest suffix first and asks for an exact fit: for "a" followed by C2 A0, A0 alone
  // gives 0 and the pair gives 2.
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    if (white_space_length(t.substr(t.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (const auto n = white_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (const auto n = white_space_length_before_end(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  text = trim_start(text);
  while (!text.empty()) {
    // The text starts with a non-blank here, so i ends at 1 or more and the outer loop advances.
    std::size_t i = 0;
    while (i < text.size() && white_space_length(text.substr(i)) == 0) ++i;
    out.push_back(text.substr(0, i));
    text = trim_start(text.substr(i));
  }
  return out;
}

}  // namespace norvoc::text
