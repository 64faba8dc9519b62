#pragma once
// Test helpers: byte vectors from hexadecimal text ("8E 02 42 00 ..." or "8E024200...").

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "p3/crc.hpp"
#include "p3/esc.hpp"
#include "p3/helpers.hpp"

namespace p3::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ',' || c == '\n') continue;
    else throw std::invalid_argument("bad hex text");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex text");
  return out;
}

// A field of type `tof` whose value is the bytes of the hexadecimal text `data`.
inline P3Field field(std::uint8_t tof, std::string_view data) {
  auto d = hex(data);
  return P3Field{tof, static_cast<std::uint32_t>(d.size()), d};
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += d[bytes[i] >> 4];
    s += d[bytes[i] & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The unescaped frame: header (version, length 0, CRC, flags, TOR), the field bytes given
// as hexadecimal text, then 8F (unless `eor` is false); CRC filled in.
inline std::vector<std::uint8_t> raw_frame(std::uint16_t tor, std::string_view fields,
                                           std::uint8_t flags = 0, std::uint8_t version = 2,
                                           bool eor = true) {
  std::vector<std::uint8_t> f = {0x8E, version, 0, 0, 0, 0, flags, 0,
                                 static_cast<std::uint8_t>(tor & 0xFF),
                                 static_cast<std::uint8_t>(tor >> 8)};
  const auto body = hex(fields);
  f.insert(f.end(), body.begin(), body.end());
  if (eor) f.push_back(0x8F);
  const std::uint16_t crc = p3::p3_crc16(f);
  f[4] = static_cast<std::uint8_t>(crc & 0xFF);
  f[5] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

// raw_frame, escaped as sent.
inline std::vector<std::uint8_t> frame(std::uint16_t tor, std::string_view fields,
                                       std::uint8_t flags = 0, std::uint8_t version = 2) {
  return p3::escape_frame(raw_frame(tor, fields, flags, version));
}

// Escapes every byte from offset 2 that can be escaped (1 to 0xDF), so that a short unescaped
// frame arrives as more than 10 bytes.
inline std::vector<std::uint8_t> over_escape(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::uint8_t b = raw[i];
    if (i >= 2 && b >= 1 && b <= 0xDF) {
      out.push_back(0x8D);
      out.push_back(static_cast<std::uint8_t>(b + 0x20));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace p3::test
