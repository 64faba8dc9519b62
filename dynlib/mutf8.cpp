// Written by hand: no library on the platform list reads or writes modified UTF-8, and the
// rules are small.

#include "dynlib/mutf8.hpp"

#include <cstdint>

namespace dynlib {
namespace {

// Stands in for input that can't be converted, in both directions.
constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp = 0;
  // Never 0, so the loops that advance by it always end.
  std::size_t length = 1;  // bytes used; for a broken sequence, the bytes to skip
  bool ok = false;
};

bool is_high_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// One sequence at s[i]. `modified`: sequences of at most three bytes, C0 80 reads as NUL, and
// surrogates are returned as they are (the caller pairs them); otherwise standard UTF-8.
Decoded decode(std::string_view s, std::size_t i, bool modified) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length;
  char32_t min;
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    length = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF7 && !modified) {
    length = 4;
    min = 0x10000;
  } else {
    return {};
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size() || (static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) {
      // Skips the k bytes that fitted and leaves the offending one to be decoded again: "E2 82 z"
      // gives one U+FFFD and then z.
      return {0, k, false};
    }
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  }
  // A value below min is overlong. C0 80 in modified form is the one accepted case; C0 AF (value
  // 2F) is refused and both bytes are skipped.
  if (cp < min) return {0, length, modified && length == 2 && cp == 0};
  if (cp > 0x10FFFF) return {0, length, false};
  if (!modified && (is_high_surrogate(cp) || is_low_surrogate(cp))) return {0, length, false};
  return {cp, length, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string utf8_from_modified(std::string_view modified) {
  std::string out;
  out.reserve(modified.size());
  std::size_t i = 0;
  while (i < modified.size()) {
    const Decoded d = decode(modified, i, true);
    if (!d.ok) {
      append_utf8(out, kReplacement);
      i += d.length;
      continue;
    }
    // A high surrogate needs a low one right behind it. If none follows, just the high one is
    // replaced and the next sequence is decoded afresh, so high, high, low still yields one
    // character.
    if (is_high_surrogate(d.cp) && i + d.length < modified.size()) {
      const Decoded low = decode(modified, i + d.length, true);
      if (low.ok && is_low_surrogate(low.cp)) {
        // Each surrogate carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600 in
        // hexadecimal.
        append_utf8(out, 0x10000 + ((d.cp - 0xD800) << 10) + (low.cp - 0xDC00));
        i += d.length + low.length;
        continue;
      }
    }
    append_utf8(out, is_high_surrogate(d.cp) || is_low_surrogate(d.cp) ? kReplacement : d.cp);
    i += d.length;
  }
  return out;
}

std::string modified_from_utf8(std::string_view utf8) {
  std::string out;
  // Four-byte characters grow to six bytes, which is the factor 1.5. NULs and replaced bytes can
  // grow more, and then the string reallocates.
  out.reserve(utf8.size() + utf8.size() / 2);
  std::size_t i = 0;
  while (i < utf8.size()) {
    const Decoded d = decode(utf8, i, false);
    i += d.length;
    if (!d.ok) {
      append_utf8(out, kReplacement);
    } else if (d.cp == 0) {
      out += "\xC0\x80";
    } else if (d.cp >= 0x10000) {
      // The 20 bits left after the subtraction are split into two tens. Each surrogate lies below
      // 0x10000, so append_utf8 writes it in three bytes.
      const char32_t v = d.cp - 0x10000;
      append_utf8(out, 0xD800 + (v >> 10));
      append_utf8(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_utf8(out, d.cp);
    }
  }
  return out;
}

}  // namespace dynlib
