#include "p3/sim_frames.hpp"

#include <cmath>
#include <limits>

#include "logs/log.hpp"

namespace p3 {
namespace {

// ---- frame helpers (to be replaced by the codec's own once it is on main) ----
std::uint16_t crc_table_entry(std::uint16_t i) {
  std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
  for (int b = 0; b < 8; ++b) {
    crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                         : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

std::uint16_t frame_crc(const std::vector<std::uint8_t>& frame) {
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (std::uint16_t i = 0; i < 256; ++i) t[i] = crc_table_entry(i);
    return t;
  }();
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const std::uint8_t byte = (i == 4 || i == 5) ? 0 : frame[i];
    crc = static_cast<std::uint16_t>(table[crc >> 8] ^ ((crc << 8) | byte));
  }
  return crc;
}

std::vector<std::uint8_t> escape(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(frame.size() + 8);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const std::uint8_t b = frame[i];
    if (i >= 2 && i + 1 < frame.size() && (b == 0x8D || b == 0x8E || b == 0x8F)) {
      out.push_back(0x8D);
      out.push_back(static_cast<std::uint8_t>(b + 0x20));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

std::optional<std::uint32_t> decoder_id_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void append_decoder_id(std::vector<std::uint8_t>& frame, const std::optional<std::string>& id) {
  if (!id) return;
  const auto v = decoder_id_value(*id);
  if (!v) {
    logs::error("p3::helpers", "Unable to parse decoder_id");
    return;
  }
  frame.insert(frame.end(), {0x81, 4});
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(*v >> (8 * i)));
}
// ---- end of frame helpers ----

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void field(std::vector<std::uint8_t>& out, std::uint8_t tof, std::uint64_t v, int bytes) {
  out.push_back(tof);
  out.push_back(static_cast<std::uint8_t>(bytes));
  put_le(out, v, bytes);
}

std::vector<std::uint8_t> header(std::uint16_t length, std::uint16_t tor) {
  std::vector<std::uint8_t> f{0x8E, 0x02};
  put_le(f, length, 2);
  put_le(f, 0, 2);  // CRC, filled in last
  put_le(f, 0, 2);  // flags
  put_le(f, tor, 2);
  return f;
}

std::vector<std::uint8_t> finish(std::vector<std::uint8_t> f) {
  f.push_back(0x8F);
  const std::uint16_t crc = frame_crc(f);
  f[4] = static_cast<std::uint8_t>(crc & 0xFF);
  f[5] = static_cast<std::uint8_t>(crc >> 8);
  return escape(f);
}

std::uint16_t strength_value(double s) {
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

// Days since 1970-01-01 of a proleptic Gregorian date (64-bit throughout).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> rfc3339_to_unix_micros(std::string_view t) {
  int year, month, day, hour, minute, second;
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const int mdays = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  if (day > mdays || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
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
  if (pos != t.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month),
                                            static_cast<unsigned>(day));
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return secs * 1000000 + micros;
}

std::vector<std::uint8_t> p3_passing_frame(const Passing& p) {
  auto f = header(0x0000, 0x0001);
  if (p.decoder_id && !p.decoder_id->empty()) append_decoder_id(f, p.decoder_id);
  if (p.passing_number) field(f, 0x01, *p.passing_number & 0xFFFFFFFFu, 4);
  if (p.transponder) field(f, 0x03, *p.transponder, 4);
  std::optional<std::int64_t> rtc;
  if (p.rtc_time) {
    rtc = rfc3339_to_unix_micros(*p.rtc_time);
    if (!rtc) logs::error("p3::msg_passing", "Invalid date format of {}", *p.rtc_time);
  }
  if (rtc) field(f, 0x04, static_cast<std::uint64_t>(*rtc), 8);
  if (p.strength) field(f, 0x05, strength_value(*p.strength), 2);
  if (p.hits) field(f, 0x06, *p.hits, 2);
  field(f, 0x08, rtc ? 0x0008 : 0x0000, 2);
  if (p.tran_code) {
    std::string_view code = *p.tran_code;
    if (code.size() > 255) {
      logs::warn("p3::msg_passing",
                 "Trans code longer than 255 not supported yet. Substracting to 255 chars");
      code = code.substr(0, 255);
    }
    f.push_back(0x0A);
    f.push_back(static_cast<std::uint8_t>(code.size()));
    f.insert(f.end(), code.begin(), code.end());
  }
  return finish(std::move(f));
}

std::vector<std::uint8_t> p3_status_frame(const std::optional<std::string>& decoder_id) {
  auto f = header(0x0000, 0x0002);
  field(f, 0x01, 1, 2);
  field(f, 0x07, 50, 2);
  field(f, 0x0C, 120, 1);
  append_decoder_id(f, decoder_id);
  return finish(std::move(f));
}

std::vector<std::uint8_t> p3_network_settings_frame(std::array<std::uint8_t, 4> ip,
                                                    const std::optional<std::string>& decoder_id) {
  auto f = header(0x0042, 0x0016);
  f.insert(f.end(), {0x08, 4, ip[3], ip[2], ip[1], ip[0]});
  append_decoder_id(f, decoder_id);
  return finish(std::move(f));
}

}  // namespace p3
