#pragma once
// The one number reader for option values: an optional single "+", then one or more
// decimal digits, nothing else (no blanks, no "-"), and the value must fit the type.
// Errors are the texts "cannot parse integer from empty string", "invalid digit found in
// string" and "number too large to fit in target type". Digits are read left to right and
// the first problem met is the one reported.

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"

namespace common {

inline constexpr std::string_view kNumberEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kNumberInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";

// Reads an unsigned number no greater than `max`.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

template <class T>
Result<T> parse_number(std::string_view text) {
  static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>, "unsigned integers only");
  auto r = parse_unsigned(text, std::numeric_limits<T>::max());
  if (!r) return make_error(r.error());
  return static_cast<T>(*r);
}

}  // namespace common
