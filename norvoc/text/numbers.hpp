#pragma once
// Strict number readers for the text dialects.
//
// Every reader consumes the whole text or fails: no blanks, no trailing bytes, no base
// prefixes. Integers take an optional sign ("+" always; "-" only for signed types) and then at
// least one digit; the value must fit the type. Real numbers take the decimal form
// [+-] digits [. digits] [e|E [+-] digits] (either side of the point may be empty, not both)
// and reject "nan", "inf", "infinity" and any value that overflows to infinity.
// All readers are pure functions, safe from any thread.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace norvoc::text {

// Why an integer could not be read, in the order the first problem is met.
enum class NumberError : std::uint8_t {
  Empty,        // the text is empty
  InvalidDigit, // a character that is not a digit of the base (also a lone sign, or "-" for an unsigned type)
  PosOverflow,  // above the type's maximum
  NegOverflow,  // below the type's minimum
};

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view number_error_text(NumberError e);
// "Empty", "InvalidDigit", "PosOverflow", "NegOverflow": the kind's name for debug records.
std::string_view number_error_kind(NumberError e);

// A number or the reason it could not be read.
template <class T>
class NumberResult {
 public:
  NumberResult(T value) : v_(value) {}            // NOLINT: implicit on purpose
  NumberResult(NumberError e) : v_(e) {}          // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T value() const { return std::get<0>(v_); }
  T operator*() const { return value(); }
  // Meaningful only when !ok().
  NumberError error() const { return std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? value() : fallback; }

 private:
  std::variant<T, NumberError> v_;
};

namespace detail {
// Magnitude digits of `digits` in `base` (10 or 16), at most `limit`.
NumberResult<std::uint64_t> read_magnitude(std::string_view digits, unsigned base, std::uint64_t limit,
                                           bool negative);

template <class T>
NumberResult<T> read_integer(std::string_view text, unsigned base) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integer types only");
  if (text.empty()) return NumberError::Empty;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return NumberError::InvalidDigit;
    if (negative && std::is_unsigned_v<T>) return NumberError::InvalidDigit;
  }
  using U = std::make_unsigned_t<T>;
  std::uint64_t limit = std::numeric_limits<T>::max();
  if constexpr (std::is_signed_v<T>) {
    if (negative) limit = static_cast<std::uint64_t>(U(std::numeric_limits<T>::max()) + 1u);
  }
  auto m = read_magnitude(text, base, limit, negative);
  if (!m) return m.error();
  if constexpr (std::is_signed_v<T>) {
    if (negative) return static_cast<T>(U(0) - static_cast<U>(*m));
  }
  return static_cast<T>(*m);
}
}  // namespace detail

// Decimal integer of type T (int8_t ... uint64_t).
template <class T>
NumberResult<T> parse_decimal(std::string_view text) {
  return detail::read_integer<T>(text, 10);
}

// Hexadecimal integer of type T: digits 0-9, a-f, A-F, no "0x".
template <class T>
NumberResult<T> parse_hex(std::string_view text) {
  return detail::read_integer<T>(text, 16);
}

// Decimal floating-point number. Errors: Empty, InvalidDigit (not of the form above, or
// nan/inf), PosOverflow (its magnitude overflows the type). A value too small for the type
// reads as zero of its sign. float is rounded once, directly to single precision.
NumberResult<double> parse_double(std::string_view text);
NumberResult<float> parse_float(std::string_view text);

}  // namespace norvoc::text
