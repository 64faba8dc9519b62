#pragma once
// Debug forms of raw bytes for the ">>> " and "<<< " dumps of the text dialects.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvoc::text {

// "[0A, FF]": two upper-case hexadecimal digits per byte, in brackets, joined by ", ".
std::string hex_list(std::span<const std::uint8_t> bytes);

// The bytes as printable ASCII: \t, \r, \n; \\, \' and \" for backslash and the quotes;
// any other byte outside 0x20..0x7E as \x and two lower-case hexadecimal digits.
std::string escape_ascii(std::string_view bytes);

}  // namespace norvoc::text
