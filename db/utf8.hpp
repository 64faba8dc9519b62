#pragma once
#include <string>
#include <string_view>

namespace db {

// The text itself when it is valid UTF-8; otherwise each invalid byte sequence is replaced
// by U+FFFD. Decoder texts are outside input and UTF-8 columns refuse broken sequences.
std::string valid_utf8(std::string_view text);

}  // namespace db
