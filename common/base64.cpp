/*
 * Decodes Base64 text into bytes and checks byte strings for well-formed UTF-8, both in one pass
 * that gives up at the first violation. The decoder looks each symbol up in a table built at
 * compile time and packs four symbols into 24 bits; the UTF-8 check uses no table and shares no
 * state with it.
 */
#include "common/base64.hpp"

#include <array>

namespace common {
namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of "A", so symbols outside the alphabet need a negative mark.
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      // Padding shifts in zeros, so the data bytes keep their places in the 24 bits.
      if (i >= 4 - pad) {
        bits <<= 6;
        continue;
      }
      const int v = kTable[static_cast<unsigned char>(text[g + i])];
      if (v < 0) return std::nullopt;  // also "=" anywhere but the padding
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pad == 2) {
      // "QQ==" gives 0x410000 and passes as 0x41; "QR==" gives 0x411000 and is refused.
      if ((bits & 0xFFFF) != 0) return std::nullopt;  // non-zero unused bits
      break;
    }
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pad == 1) {
      if ((bits & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i is below the size, so this cannot wrap; it keeps s[i + k] in range.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0 and fails here; two-byte overlong forms already fail at the lead byte,
    // which starts at C2.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace common
