#pragma once
// Typed readers of P3 fields.
//
// Every reader looks only at the first field with the given TOF; later fields with the same
// TOF are never read, also when the first one is unusable. Warnings go to p3::convertors.
// Each reader exists for owned fields (P3Field) and for views (P3FieldView).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "p3/helpers.hpp"

namespace p3 {

// Absent without the field or with LEN 0; else the first data byte.
std::optional<std::uint8_t> field_u8(std::span<const P3Field> fields, std::uint8_t tof);
std::optional<std::uint8_t> field_u8(std::span<const P3FieldView> fields, std::uint8_t tof);

// Absent without the field or with LEN 0; fewer than 2 bytes: warning and 0.
std::optional<std::uint16_t> field_u16(std::span<const P3Field> fields, std::uint8_t tof);
std::optional<std::uint16_t> field_u16(std::span<const P3FieldView> fields, std::uint8_t tof);

// Absent without the field, with LEN 0 or with fewer than 4 bytes (no warning).
std::optional<std::uint32_t> field_u32(std::span<const P3Field> fields, std::uint8_t tof);
std::optional<std::uint32_t> field_u32(std::span<const P3FieldView> fields, std::uint8_t tof);

// Absent without the field or with LEN 0; fewer than 8 bytes: warning and 0.
std::optional<std::uint64_t> field_u64(std::span<const P3Field> fields, std::uint8_t tof);
std::optional<std::uint64_t> field_u64(std::span<const P3FieldView> fields, std::uint8_t tof);

// field_u32 as upper-case hexadecimal, at least 6 digits ("0A87E5").
std::optional<std::string> field_hex_id(std::span<const P3Field> fields, std::uint8_t tof);
std::optional<std::string> field_hex_id(std::span<const P3FieldView> fields, std::uint8_t tof);

// The data as UTF-8 text; "---" when it is not valid UTF-8. Absent with LEN 0.
std::optional<std::string> field_text(std::span<const P3Field> fields, std::uint8_t tof);
std::optional<std::string> field_text(std::span<const P3FieldView> fields, std::uint8_t tof);

// Date-time text of the first 8 data bytes (microseconds since 1970, little-endian).
// Absent with fewer than 8 bytes or a date past year 262142.
std::optional<std::string> field_time_us_text(std::span<const P3Field> fields, std::uint8_t tof);
std::optional<std::string> field_time_us_text(std::span<const P3FieldView> fields,
                                              std::uint8_t tof);

// field_time_us_text of `first` if it gives a text, else of `second`.
std::optional<std::string> field_time_text(std::span<const P3Field> fields, std::uint8_t first,
                                           std::uint8_t second);
std::optional<std::string> field_time_text(std::span<const P3FieldView> fields,
                                           std::uint8_t first, std::uint8_t second);

// The same readers applied to one field already looked up (nullptr: no such field).
#define P3_VALUE_READERS(Field)                                                          \
  std::optional<std::uint8_t> value_u8(const Field* field);                              \
  std::optional<std::uint16_t> value_u16(const Field* field);                            \
  std::optional<std::uint32_t> value_u32(const Field* field);                            \
  std::optional<std::uint64_t> value_u64(const Field* field);                            \
  std::optional<std::string> value_hex_id(const Field* field);                           \
  std::optional<std::string> value_text(const Field* field);                             \
  std::optional<std::string> value_time_text(const Field* first, const Field* second);
P3_VALUE_READERS(P3Field)
P3_VALUE_READERS(P3FieldView)
#undef P3_VALUE_READERS

// "2023-11-14 22:13:20.123": date and time of day, no time zone; fraction left out when
// zero, 3 digits for whole milliseconds, else 6. Years above 9999 are written "+10000".
// Absent for a date after the last day of year 262142.
std::optional<std::string> time_us_text(std::uint64_t micros);

// Days since 1970-01-01 for a proleptic Gregorian date, and back (64-bit, no overflow for
// any year within +-2^40).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

// Upper-case hexadecimal, zero-padded to at least 6 digits.
std::string hex_id_text(std::uint32_t value);

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace p3
