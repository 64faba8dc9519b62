#pragma once
// Strict standard Base64 (RFC 4648 alphabet with "+" and "/"), padding required.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace common {

// Decodes canonical padded Base64: length a multiple of four, "=" only at the end and
// exactly as often as the last group needs, unused low bits of the last symbol zero, no
// white space. Anything else gives nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace common
