/*
 * Builds frames of the kind a decoder sends: passings, status records and network settings. A
 * passing is written member by member, with its time text first converted to microseconds by
 * rfc3339_to_unix_micros. Numbers and codes that don't fit their field are clamped, masked or cut,
 * and a time that can't be parsed costs only the time field, not the frame.
 */
#include "p3/sim_frames.hpp"

#include <cmath>
#include <limits>

#include "logs/log.hpp"
#include "p3/convertors.hpp"
#include "p3/helpers.hpp"

namespace p3 {
namespace {

std::uint16_t strength_value(double s) {
  // The limits are tested before the cast because converting a double outside the target's range
  // is undefined behaviour. NaN and -3.5 give 0, 70000 gives 65535 and 117.9 gives 117.
  if (std::isnan(s) || s <= 0) return 0;
  if (s >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(s);  // truncates toward zero
}

// Parses exactly `n` decimal digits at `pos`.
bool digits(std::string_view t, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > t.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> rfc3339_to_unix_micros(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The size test comes before the fixed indices and makes them valid; 20 is the length of the
  // shortest accepted form, YYYY-MM-DDThh:mm:ssZ.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const int mdays = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  // Second 60 is let through for leap seconds and simply counts on: 23:59:60 gives the same
  // instant as 00:00:00 of the next day.
  if (day > mdays || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Weight of the first decimal in microseconds: ".25" gives 200000 + 50000. After six digits
    // the scale is 0, so further digits are consumed but add nothing.
    std::int64_t scale = 100000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      micros += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const int sign = t[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
        !digits(t, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != t.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month),
                                            static_cast<unsigned>(day));
  // The offset is subtracted because local time east of UTC is ahead: 14:00:00+02:00 is 12:00:00
  // UTC.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return secs * 1000000 + micros;
}

std::vector<std::uint8_t> p3_passing_frame(const Passing& p) {
  auto f = begin_frame(0x0001, 0x0000);
  if (p.decoder_id && !p.decoder_id->empty()) append_decoder_id_field(f, p.decoder_id);
  if (p.passing_number) {
    // Keeps the low 32 bits, so 4294967297 is sent as 1.
    append_field_u32(f, 0x01, static_cast<std::uint32_t>(*p.passing_number & 0xFFFFFFFFu));
  }
  if (p.transponder) append_field_u32(f, 0x03, *p.transponder);
  std::optional<std::int64_t> rtc;
  if (p.rtc_time) {
    rtc = rfc3339_to_unix_micros(*p.rtc_time);
    if (!rtc) logs::error("p3::msg_passing", "Invalid date format of {}", *p.rtc_time);
  }
  if (rtc) append_field_u64(f, 0x04, static_cast<std::uint64_t>(*rtc));
  if (p.strength) append_field_u16(f, 0x05, strength_value(*p.strength));
  if (p.hits) append_field_u16(f, 0x06, *p.hits);
  // Sent in every passing frame. Bit 0x8, which the passing reader takes as gps_locked, is set
  // exactly when the frame carries a time; the record's own flag members aren't consulted.
  append_field_u16(f, 0x08, rtc ? 0x0008 : 0x0000);
  if (p.tran_code) {
    std::string_view code = *p.tran_code;
    if (code.size() > 255) {
      logs::warn("p3::msg_passing",
                 "Trans code longer than 255 not supported yet. Substracting to 255 chars");
      code = code.substr(0, 255);
    }
    append_field(f, 0x0A, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
  }
  return finish_frame(std::move(f));
}

std::vector<std::uint8_t> p3_status_frame(const std::optional<std::string>& decoder_id) {
  auto f = begin_frame(0x0002, 0x0000);
  append_field_u16(f, 0x01, 1);
  append_field_u16(f, 0x07, 50);
  // In tenths of a volt, so it reads back as "12V".
  append_field_u8(f, 0x0C, 120);
  append_decoder_id_field(f, decoder_id);
  return finish_frame(std::move(f));
}

std::vector<std::uint8_t> p3_network_settings_frame(std::array<std::uint8_t, 4> ip,
                                                    const std::optional<std::string>& decoder_id) {
  auto f = begin_frame(0x0016, 0x0042);
  const std::array<std::uint8_t, 4> reversed{ip[3], ip[2], ip[1], ip[0]};
  append_field(f, 0x08, reversed);
  append_decoder_id_field(f, decoder_id);
  return finish_frame(std::move(f));
}

}  // namespace p3
