#include "p3/convertors.hpp"

#include "logs/log.hpp"
#include "p3/field_value.hpp"

namespace p3 {
namespace {

constexpr std::uint64_t kMicrosPerDay = 86'400'000'000ull;
// Days from 1970-01-01 to the last day of year 262142, the last date that has a text.
constexpr std::int64_t kLastDay = 95'026'236;

inline char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                   // [0, 399]
  const std::int64_t mp = (static_cast<std::int64_t>(m) + 9) % 12;          // March = 0
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);     // [1, 31]
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);        // [1, 12]
  return CivilDate{y + (m <= 2), m, d};
}

std::optional<std::string> time_us_text(std::uint64_t micros) {
  const std::uint64_t day_number = micros / kMicrosPerDay;
  if (day_number > static_cast<std::uint64_t>(kLastDay)) return std::nullopt;
  // Passings come in time order, so the date is usually the one of the previous call.
  thread_local std::int64_t cached_day = -1;
  thread_local CivilDate cached_date{1970, 1, 1};
  if (static_cast<std::int64_t>(day_number) != cached_day) {
    cached_date = civil_from_days(static_cast<std::int64_t>(day_number));
    cached_day = static_cast<std::int64_t>(day_number);
  }
  const CivilDate date = cached_date;
  const std::uint64_t secs = (micros / 1'000'000) % 86'400;
  const unsigned sub = static_cast<unsigned>(micros % 1'000'000);

  char buf[48];
  char* p = buf;
  if (date.year > 9999) {
    *p++ = '+';
    char digits[16];
    int n = 0;
    for (std::int64_t y = date.year; y > 0; y /= 10) digits[n++] = static_cast<char>('0' + y % 10);
    while (n < 5) digits[n++] = '0';
    while (n > 0) *p++ = digits[--n];
  } else {
    const unsigned y = static_cast<unsigned>(date.year);
    p = put2(p, y / 100);
    p = put2(p, y % 100);
  }
  *p++ = '-';
  p = put2(p, date.month);
  *p++ = '-';
  p = put2(p, date.day);
  *p++ = ' ';
  p = put2(p, static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(secs % 60));
  if (sub != 0) {
    *p++ = '.';
    if (sub % 1000 == 0) {
      const unsigned ms = sub / 1000;
      *p++ = static_cast<char>('0' + ms / 100);
      p = put2(p, ms % 100);
    } else {
      p = put2(p, sub / 10000);
      p = put2(p, sub / 100 % 100);
      p = put2(p, sub % 100);
    }
  }
  return std::string(buf, p);
}

std::string hex_id_text(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n < 6) buf[n++] = '0';
  std::string out(static_cast<std::size_t>(n), '0');
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = buf[n - 1 - i];
  return out;
}

bool is_valid_utf8(std::span<const std::uint8_t> s) {
  std::uint8_t any_high = 0;  // plain ASCII is the usual case
  for (std::uint8_t c : s) any_high |= c;
  if ((any_high & 0x80) == 0) return true;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i - 1 < extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

#define P3_READERS(Field)                                                                      \
  std::optional<std::uint8_t> field_u8(std::span<const Field> f, std::uint8_t tof) {           \
    return detail::u8_impl(detail::first_field(f, tof));                                       \
  }                                                                                            \
  std::optional<std::uint16_t> field_u16(std::span<const Field> f, std::uint8_t tof) {         \
    return detail::u16_impl(detail::first_field(f, tof));                                      \
  }                                                                                            \
  std::optional<std::uint32_t> field_u32(std::span<const Field> f, std::uint8_t tof) {         \
    return detail::u32_impl(detail::first_field(f, tof));                                      \
  }                                                                                            \
  std::optional<std::uint64_t> field_u64(std::span<const Field> f, std::uint8_t tof) {         \
    return detail::u64_impl(detail::first_field(f, tof));                                      \
  }                                                                                            \
  std::optional<std::string> field_hex_id(std::span<const Field> f, std::uint8_t tof) {        \
    return detail::hex_id_impl(detail::first_field(f, tof));                                   \
  }                                                                                            \
  std::optional<std::string> field_text(std::span<const Field> f, std::uint8_t tof) {          \
    return detail::text_impl(detail::first_field(f, tof));                                     \
  }                                                                                            \
  std::optional<std::string> field_time_us_text(std::span<const Field> f, std::uint8_t tof) {  \
    return detail::time_us_impl(detail::first_field(f, tof));                                  \
  }                                                                                            \
  std::optional<std::string> field_time_text(std::span<const Field> f, std::uint8_t first,     \
                                             std::uint8_t second) {                            \
    return detail::time_impl(detail::first_field(f, first), detail::first_field(f, second));   \
  }                                                                                            \
  std::optional<std::uint8_t> value_u8(const Field* f) { return detail::u8_impl(f); }          \
  std::optional<std::uint16_t> value_u16(const Field* f) { return detail::u16_impl(f); }       \
  std::optional<std::uint32_t> value_u32(const Field* f) { return detail::u32_impl(f); }       \
  std::optional<std::uint64_t> value_u64(const Field* f) { return detail::u64_impl(f); }       \
  std::optional<std::string> value_hex_id(const Field* f) { return detail::hex_id_impl(f); }   \
  std::optional<std::string> value_text(const Field* f) { return detail::text_impl(f); }       \
  std::optional<std::string> value_time_text(const Field* first, const Field* second) {        \
    return detail::time_impl(first, second);                                                   \
  }

P3_READERS(P3Field)
P3_READERS(P3FieldView)

#undef P3_READERS

}  // namespace p3
