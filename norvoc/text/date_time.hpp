#pragma once
// Strict date-time reading and the RFC 3339 forms that the text dialects write.
//
// parse_date_time reads a whole text by a small strftime-like format and accepts nothing the
// format does not describe: no blanks around numbers, no trailing bytes, only real calendar
// dates and times (second 60 and hour 24 are refused). Directives:
//   %Y  year, exactly 4 digits                %y  year, exactly 2 digits: 00-69 = 2000-2069,
//                                                 70-99 = 1970-1999
//   %m %d %H %M %S  month, day, hour, minute, second: 1 or 2 digits, exactly 2 when a
//                   neighbouring format item is another number (so "%y%m%d" reads "240501"
//                   and refuses "24051")
//   %.f  optional fraction: nothing, or "." and one or more digits, read at their value
//        (digits after the ninth are cut); %.3f is the same directive
//   %:z  offset "+HH:MM" or "-HH:MM" (HH up to 23, MM up to 59); without it the text is UTC
//   %%   a "%"; every other character must appear as it is.
// A format must give %Y or %y, %m, %d, %H and %M; %S is optional (0 when left out).
//
// Instants are seconds and nanoseconds since 1970-01-01T00:00:00Z, with no range limit of
// the platform clock. The output forms write years 0000-9999 only (nullopt otherwise).
// The local offset is always the platform's offset for the instant in question, taken from an
// injectable TimeSource, so tests can fix it and daylight saving is honoured.
// Pure functions, safe from any thread (the TimeSource's functions must be, too).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "norvoc/time_sync.hpp"

namespace norvoc::text {

struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, floor
  std::uint32_t nanos = 0;   // 0..999999999, always forward from `seconds`
  bool operator==(const Instant&) const = default;
};

// An instant as it was written: with the offset of its text (seconds east of UTC).
struct ZonedInstant {
  Instant at;
  std::int32_t offset_seconds = 0;
  bool operator==(const ZonedInstant&) const = default;
};

// Error texts: "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range", "bad or unsupported format string".
common::Result<ZonedInstant> parse_date_time(std::string_view text, std::string_view format);

// Milliseconds since 1970 (negative ones before), floor-divided into seconds and millis.
Instant instant_from_unix_millis(std::int64_t millis);
Instant instant_from_time_point(std::chrono::system_clock::time_point at);
// nullopt when the platform clock can't hold the instant.
std::optional<std::chrono::system_clock::time_point> time_point_from_instant(Instant at);

enum class Fraction {
  Millis,    // exactly three digits, cut (not rounded): ".000" for a whole second
  Shortest,  // none for a whole second, else 3, 6 or 9 digits, the fewest that are exact
};
enum class ZeroOffset {
  Numeric,  // "+00:00"
  Z,        // "Z"
};

// "2024-05-01T12:34:56.789+02:00": the instant in the given offset. nullopt when the year in
// that offset lies outside 0000-9999.
std::optional<std::string> format_rfc3339(Instant at, std::int32_t offset_seconds, Fraction fraction,
                                          ZeroOffset zero);
inline std::optional<std::string> format_rfc3339(ZonedInstant z, Fraction fraction, ZeroOffset zero) {
  return format_rfc3339(z.at, z.offset_seconds, fraction, zero);
}

// The platform's local offset at that instant, by the time source.
std::int32_t local_offset_at(Instant at, const TimeSource& time);
// The instant in local time, written as format_rfc3339 does.
std::optional<std::string> format_local_rfc3339(Instant at, const TimeSource& time, Fraction fraction,
                                                ZeroOffset zero);
// Now, with the local offset of now.
ZonedInstant local_now(const TimeSource& time);
// The instant that a local wall-clock reading names (given as if it were UTC, as
// parse_date_time reads a text without offset), with the offset in force at that reading:
// a summer date is read with the summer offset whatever the date of the call. Of a reading
// that occurs twice (clocks set back) the first is taken; one skipped when clocks go forward
// is read with the offset before the change.
ZonedInstant from_local_wall_clock(Instant wall_clock, const TimeSource& time);

// The calendar fields of an instant in an offset.
struct CivilDateTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};
CivilDateTime civil_of(Instant at, std::int32_t offset_seconds);

// "+02:00", "-05:30", "+00:00".
std::string offset_text(std::int32_t offset_seconds);

}  // namespace norvoc::text
