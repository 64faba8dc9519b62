/*
 * Parses date text by a strftime-like format and converts between instants, civil dates and RFC
 * 3339 text. An instant is a count of UTC seconds plus nanoseconds that point forward, also before
 * 1970, so the conversions round seconds down. Parsing first compiles the format into items, then
 * walks the text once and checks the ranges at the end. Formatting goes the other way: the offset
 * is added, the sum is split into days and seconds of the day, and the parts are printed. Local
 * offsets come from the injected time source.
 */
#include "norvoc/text/date_time.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "p3/convertors.hpp"
#include "p3/local_time.hpp"

namespace norvoc::text {
namespace {

constexpr std::int64_t kDay = 86400;

// The order matters: everything up to Second is a plain number, and numeric() relies on that.
enum class Field { Year4, Year2, Month, Day, Hour, Minute, Second, Fraction, Offset, Literal };

// The literal is used by Literal items only, the digit limits by numeric ones only.
struct Item {
  Field field;
  char literal = 0;
  unsigned min_digits = 0, max_digits = 0;
};

bool numeric(Field f) { return f <= Field::Second; }

// Gives nullopt for an unknown specifier and for a lone % at the end.
std::optional<std::vector<Item>> compile(std::string_view format) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      items.push_back({Field::Literal, format[i]});
      continue;
    }
    const std::string_view rest = format.substr(i + 1);
    auto take = [&](std::string_view spec, Item item) {
      if (!rest.starts_with(spec)) return false;
      items.push_back(item);
      // Moves to the last character of the specifier; the loop's own increment then steps past it.
      i += spec.size();
      return true;
    };
    if (take("%", {Field::Literal, '%'}) || take("Y", {Field::Year4, 0, 4, 4}) ||
        take("y", {Field::Year2, 0, 2, 2}) || take("m", {Field::Month, 0, 1, 2}) ||
        take("d", {Field::Day, 0, 1, 2}) || take("H", {Field::Hour, 0, 1, 2}) ||
        take("M", {Field::Minute, 0, 1, 2}) || take("S", {Field::Second, 0, 1, 2}) ||
        take(".3f", {Field::Fraction}) || take(".f", {Field::Fraction}) || take(":z", {Field::Offset})) {
      continue;
    }
    return std::nullopt;
  }
  // Numbers that touch each other need their full width, as nothing else separates them. With
  // "%H%M" the text "123" is refused instead of being read as 12:3, while "%H:%M" still accepts
  // "9:05".
  for (std::size_t k = 0; k < items.size(); ++k) {
    const bool next = k + 1 < items.size() && numeric(items[k + 1].field);
    const bool previous = k > 0 && numeric(items[k - 1].field);
    if (numeric(items[k].field) && (next || previous)) items[k].min_digits = items[k].max_digits;
  }
  return items;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be within 1..12, because it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[m - 1] + (m == 2 && leap_year(y) ? 1 : 0);
}

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kRange = "input is out of range";
constexpr std::string_view kBadFormat = "bad or unsupported format string";

common::Error err(std::string_view text) { return common::make_error(std::string(text)); }

}  // namespace

// Walks the compiled items with one cursor, and the first mismatch decides the error. The result
// holds the UTC instant together with the offset that was read, or zero if the format has none.
common::Result<ZonedInstant> parse_date_time(std::string_view text, std::string_view format) {
  const auto items = compile(format);
  if (!items) return err(kBadFormat);
  std::optional<std::int64_t> year;
  std::optional<unsigned> month, day, hour, minute;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;
  std::size_t pos = 0;

  for (const Item& item : *items) {
    switch (item.field) {
      case Field::Literal:
        if (pos >= text.size()) return err(kShort);
        if (text[pos] != item.literal) return err(kInvalid);
        ++pos;
        break;
      case Field::Fraction: {
        // Leaves only the switch; the next item goes on at the same position.
        if (pos >= text.size() || text[pos] != '.') break;  // no fraction
        ++pos;
        const std::size_t start = pos;
        // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits
        // the scale is 0, and further digits are consumed without effect.
        std::uint32_t scale = 100000000;
        while (pos < text.size() && is_digit(text[pos])) {
          nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return err(pos >= text.size() ? kShort : kInvalid);
        break;
      }
      case Field::Offset: {
        if (pos >= text.size()) return err(kShort);
        if (text[pos] != '+' && text[pos] != '-') return err(kInvalid);
        const int sign = text[pos] == '-' ? -1 : 1;
        // May be shorter than five characters or empty at the end of the text; the loop below then
        // reports a premature end.
        const std::string_view o = text.substr(pos + 1, 5);
        static constexpr std::string_view kShape = "99:99";
        for (std::size_t k = 0; k < kShape.size(); ++k) {
          if (k >= o.size()) return err(kShort);
          if (kShape[k] == '9' ? !is_digit(o[k]) : o[k] != kShape[k]) return err(kInvalid);
        }
        const int hh = (o[0] - '0') * 10 + (o[1] - '0');
        const int mm = (o[3] - '0') * 10 + (o[4] - '0');
        if (hh > 23 || mm > 59) return err(kRange);
        // "-05:30" gives -(5 * 3600 + 30 * 60) = -19,800.
        offset = sign * (hh * 3600 + mm * 60);
        pos += 6;
        break;
      }
      default: {
        unsigned value = 0, n = 0;
        // Stops at the field's greatest width. With four digits at most, the value cannot
        // overflow.
        while (n < item.max_digits && pos < text.size() && is_digit(text[pos])) {
          value = value * 10 + static_cast<unsigned>(text[pos] - '0');
          ++pos;
          ++n;
        }
        if (n < item.min_digits) return err(pos >= text.size() ? kShort : kInvalid);
        switch (item.field) {
          case Field::Year4: year = value; break;
          // Two-digit years turn at 70: 69 means 2069 and 70 means 1970.
          case Field::Year2: year = value < 70 ? 2000 + value : 1900 + value; break;
          case Field::Month: month = value; break;
          case Field::Day: day = value; break;
          case Field::Hour: hour = value; break;
          case Field::Minute: minute = value; break;
          default: second = value; break;
        }
      }
    }
  }
  if (pos != text.size()) return err(kTrailing);
  // Every item has matched by now, so a missing value means that the format lacks the field.
  // Seconds, fraction and offset may be absent and count as zero.
  if (!year || !month || !day || !hour || !minute) return err(kBadFormat);
  // The month is tested before days_in_month() uses it as an index; the order of these conditions
  // has to stay.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || second > 59) {
    return err(kRange);
  }
  // The text gives local time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  const std::int64_t local = p3::days_from_civil(*year, *month, *day) * kDay + *hour * 3600 + *minute * 60 + second;
  return ZonedInstant{Instant{local - offset, nanos}, offset};
}

Instant instant_from_unix_millis(std::int64_t millis) {
  std::int64_t secs = millis / 1000;
  std::int64_t ms = millis % 1000;
  // Division truncates toward zero, so -1 ms first gives 0 s and -1 ms. The correction turns that
  // into -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  return Instant{secs, static_cast<std::uint32_t>(ms) * 1000000u};
}

Instant instant_from_time_point(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // Same rounding down as for milliseconds, since the nanoseconds are stored unsigned.
  if (rest < 0) {
    rest += 1000000000;
    --secs;
  }
  return Instant{secs, static_cast<std::uint32_t>(rest)};
}

std::optional<std::chrono::system_clock::time_point> time_point_from_instant(Instant at) {
  using D = std::chrono::system_clock::duration;
  constexpr auto per_second = D::period::den / D::period::num;  // ticks per second
  // One second is held back so that adding the nanoseconds cannot pass the largest tick count.
  constexpr std::int64_t max_secs = std::numeric_limits<D::rep>::max() / per_second - 1;
  if (at.seconds > max_secs || at.seconds < -max_secs) return std::nullopt;
  const auto d = std::chrono::seconds(at.seconds) +
                 std::chrono::duration_cast<D>(std::chrono::nanoseconds(at.nanos));
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<D>(d));
}

CivilDateTime civil_of(Instant at, std::int32_t offset_seconds) {
  const std::int64_t local = at.seconds + offset_seconds;
  std::int64_t days = local / kDay;
  std::int64_t sod = local % kDay;
  // Times before 1970 need the day rounded down: second -1 becomes day -1 and second 86,399, which
  // is 23:59:59 on 1969-12-31.
  if (sod < 0) {
    sod += kDay;
    --days;
  }
  const auto date = p3::civil_from_days(days);
  CivilDateTime c;
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = at.nanos;
  return c;
}

std::string offset_text(std::int32_t offset_seconds) {
  // Widened before negating, as the smallest 32-bit value has no positive counterpart.
  const std::int64_t off = offset_seconds < 0 ? -std::int64_t{offset_seconds} : offset_seconds;
  // Seconds of the offset are dropped: -19,800 prints as -05:30.
  return fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

// Gives nullopt when the local year does not fit four digits. Unless milliseconds are requested,
// the fraction takes the shortest of zero, three, six or nine digits that loses nothing.
std::optional<std::string> format_rfc3339(Instant at, std::int32_t offset_seconds, Fraction fraction,
                                          ZeroOffset zero) {
  // Keep the arithmetic far from overflow; such instants are outside 0000-9999 anyway.
  constexpr std::int64_t kLimit = std::int64_t{400000} * 366 * kDay;
  if (at.seconds > kLimit || at.seconds < -kLimit) return std::nullopt;
  const CivilDateTime c = civil_of(at, offset_seconds);
  // Tested on the local date, since the offset can carry an instant over a year's end.
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  const std::uint32_t ns = at.nanos % 1000000000u;
  if (fraction == Fraction::Millis) {
    // Cut off, not rounded: 999,999,999 ns prints as .999 and never spills into the next second.
    out += fmt::format(".{:03}", ns / 1000000);
  } else if (ns != 0) {
    // 250,000,000 ns prints as .250 and 250,000 ns as .000250.
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += offset_seconds == 0 && zero == ZeroOffset::Z ? std::string("Z") : offset_text(offset_seconds);
  return out;
}

std::int32_t local_offset_at(Instant at, const TimeSource& time) {
  // Beyond the platform clock's range the nearest representable instant stands in.
  auto tp = time_point_from_instant(at);
  if (!tp) tp = at.seconds < 0 ? std::chrono::system_clock::time_point::min() + std::chrono::hours(24 * 366)
                               : std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 366);
  return static_cast<std::int32_t>(time.utc_offset_seconds(*tp));
}

std::optional<std::string> format_local_rfc3339(Instant at, const TimeSource& time, Fraction fraction,
                                                ZeroOffset zero) {
  // The offset is the one in force at the instant itself, so a summer date keeps summer time when
  // printed in winter.
  return format_rfc3339(at, local_offset_at(at, time), fraction, zero);
}

ZonedInstant local_now(const TimeSource& time) {
  // Read once, so the instant and its offset belong to the same moment.
  const auto now = time.now();
  return ZonedInstant{instant_from_time_point(now), static_cast<std::int32_t>(time.utc_offset_seconds(now))};
}

// The seconds of `wall_clock` count local time as if it were UTC. The helper searches for the real
// UTC second by asking for offsets, and the difference is the offset: a wall clock of 7,200 in a
// zone at +02:00 gives second 0 and offset 7,200.
ZonedInstant from_local_wall_clock(Instant wall_clock, const TimeSource& time) {
  const p3::OffsetAt offset_at = [&time](std::int64_t unix_seconds) -> std::optional<std::int64_t> {
    return local_offset_at(Instant{unix_seconds, 0}, time);
  };
  const std::int64_t seconds = p3::local_to_unix_seconds(wall_clock.seconds, offset_at);
  return ZonedInstant{Instant{seconds, wall_clock.nanos}, static_cast<std::int32_t>(wall_clock.seconds - seconds)};
}

}  // namespace norvoc::text
