#pragma once
// Splitting and trimming of decoded lines. Views point into the caller's text and live as
// long as it does.

#include <string_view>
#include <vector>

namespace norvoc::text {

// Every separator splits, so empty fields count: "a;;b;" gives "a", "", "b", "". An empty
// text gives one empty field.
std::vector<std::string_view> split_at(std::string_view text, char separator);

// True for a UTF-8 text's Unicode White_Space characters at `text` (ASCII blanks and controls
// 0x09-0x0D, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000):
// the length of that character in bytes, 0 when it is not white space.
std::size_t white_space_length(std::string_view text);

// The text without white space at both ends.
std::string_view trim(std::string_view text);
// The text without white space at its start.
std::string_view trim_start(std::string_view text);

// The fields between runs of white space; none for a text of white space only.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace norvoc::text
