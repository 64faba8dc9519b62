#pragma once
// UTF-8 checks for bytes that arrive from decoders.
//
// Both functions follow the Unicode rules for well-formed UTF-8: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF. The lossy decoder replaces each
// maximal invalid subpart by one U+FFFD (the substitution practice of the Unicode standard and
// of the WHATWG encoding spec), so "\xE2\x82" followed by "A" gives one U+FFFD and then "A".
// Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvoc::text {

// Where valid UTF-8 ends and how the bad sequence looks.
struct Utf8Error {
  std::size_t valid_up_to = 0;   // number of leading bytes that are valid UTF-8
  std::optional<std::size_t> error_len;  // bytes of the invalid sequence; nullopt: input ends inside a sequence

  // "invalid utf-8 sequence of 1 bytes from index 5" or "incomplete utf-8 byte sequence from index 5".
  std::string text() const;
  bool operator==(const Utf8Error&) const = default;
};

// nullopt when all of `bytes` is valid UTF-8, else the first error.
std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  return check_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes as valid UTF-8 text, every invalid sequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
inline std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace norvoc::text
