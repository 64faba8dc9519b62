/*
 * Reads digits into numbers and names the reasons for failure. Integers are gathered as an
 * unsigned magnitude under a limit that the header's template derives from the target type; the
 * template also handles the sign. Reals first pass a grammar check, then go without their sign to
 * std::from_chars, whose single out-of-range code is split into overflow and underflow by
 * estimating the size from the text.
 */
#include "norvoc/text/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

namespace norvoc::text {

std::string_view number_error_text(NumberError e) {
  switch (e) {
    case NumberError::Empty:
      return "cannot parse integer from empty string";
    case NumberError::InvalidDigit:
      return "invalid digit found in string";
    case NumberError::PosOverflow:
      return "number too large to fit in target type";
    case NumberError::NegOverflow:
      break;
  }
  return "number too small to fit in target type";
}

std::string_view number_error_kind(NumberError e) {
  switch (e) {
    case NumberError::Empty:
      return "Empty";
    case NumberError::InvalidDigit:
      return "InvalidDigit";
    case NumberError::PosOverflow:
      return "PosOverflow";
    case NumberError::NegOverflow:
      break;
  }
  return "NegOverflow";
}

namespace detail {

NumberResult<std::uint64_t> read_magnitude(std::string_view digits, unsigned base, std::uint64_t limit,
                                           bool negative) {
  std::uint64_t value = 0;
  // Stops at the first problem: for int8_t, "999x" reports PosOverflow at the second 9 or later
  // and the x is never reached.
  for (const char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return NumberError::InvalidDigit;
    }
    // Same test as value * base + d > limit, but the product can't wrap around. For int8_t, "128"
    // arrives here with value 12 and d 8: (127 - 8) / 10 is 11, so it overflows. "-128" comes with
    // limit 128, (128 - 8) / 10 is 12, and it fits. The limit must be at least d, which even
    // int8_t's 127 satisfies.
    if (value > (limit - d) / base) return negative ? NumberError::NegOverflow : NumberError::PosOverflow;
    value = value * base + d;
  }
  return value;
}

}  // namespace detail

namespace {

// Checks the decimal grammar; std::from_chars alone would also take "inf", "nan" and hex floats.
bool decimal_real_form(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    // Both sides are counted together, so "5." and ".5" pass and "." fails.
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// Rough decimal order of magnitude of an unsigned decimal real already checked for its form:
// positive means the value is at least 1, so an out-of-range result is an overflow.
long long decimal_magnitude(std::string_view t) {
  const auto e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = t.substr(e + 1);
    const bool neg = !ex.empty() && ex.front() == '-';
    if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
    // Capped at each step, so a long run of exponent digits can't overflow long long.
    for (const char c : ex) exponent = std::min(exponent * 10 + (c - '0'), 1000000000LL);
    if (neg) exponent = -exponent;
  }
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const auto first = whole.find_first_not_of('0');
  // Counts the whole digits from the first nonzero one: "00123.4e2" gives 3 + 2 = 5.
  if (first != std::string_view::npos) return exponent + static_cast<long long>(whole.size() - first);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  const auto nz = fraction.find_first_not_of('0');
  if (nz == std::string_view::npos) return -1;  // zero
  // Zeros right after the point lower the result: "0.001e3" has two, so 3 - 2 = 1, and the value
  // is indeed 1.
  return exponent - static_cast<long long>(nz);
}

template <class F>
NumberResult<F> read_real(std::string_view text) {
  if (text.empty()) return NumberError::Empty;
  if (!decimal_real_form(text)) return NumberError::InvalidDigit;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {  // from_chars takes no "+"
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  F value{};
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars reports too large and too small alike and leaves value untouched. For double,
  // "1e400" gives 1 + 400 = 401, an overflow; "1e-400" gives 1 - 400 = -399, so it becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(body) > 0) return NumberError::PosOverflow;  // would be infinity
    value = F(0);                                                      // rounds to zero
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return NumberError::InvalidDigit;
  }
  // The sign is applied last, so an underflowing "-1e-400" reads as negative zero.
  return negative ? -value : value;
}

}  // namespace

NumberResult<double> parse_double(std::string_view text) { return read_real<double>(text); }
NumberResult<float> parse_float(std::string_view text) { return read_real<float>(text); }

}  // namespace norvoc::text
