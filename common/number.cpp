#include "common/number.hpp"

namespace common {

Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return make_error(std::string(kNumberEmpty));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return make_error(std::string(kNumberInvalidDigit));  // a lone "+"
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return make_error(std::string(kNumberInvalidDigit));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) return make_error(std::string(kNumberTooLarge));
    value = value * 10 + d;
  }
  return value;
}

}  // namespace common
