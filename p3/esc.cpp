#include "p3/esc.hpp"

#include <cstring>

namespace p3 {
namespace {

inline bool special(std::uint8_t b) { return b == kEsc || b == kSor || b == kEor; }

}  // namespace

std::vector<std::uint8_t> escape_frame(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out;
  out.reserve(frame.size() + 8);
  const std::size_t n = frame.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = frame[i];
    if (i >= 2 && i + 1 < n && special(b)) {
      out.push_back(kEsc);
      out.push_back(static_cast<std::uint8_t>(b + 0x20));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

bool unescape_into(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  out.clear();
  if (bytes.empty()) return false;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  const void* first = std::memchr(p, kEsc, bytes.size());
  if (first == nullptr) return false;
  out.resize(bytes.size());
  std::uint8_t* o = out.data();
  while (p < end) {
    // Plain run up to the next escape byte.
    const void* e = std::memchr(p, kEsc, static_cast<std::size_t>(end - p));
    const std::uint8_t* const run_end = e ? static_cast<const std::uint8_t*>(e) : end;
    std::memcpy(o, p, static_cast<std::size_t>(run_end - p));
    o += run_end - p;
    p = run_end;
    if (p == end) break;
    // Escape pending: further 0x8D bytes are dropped, bytes of 0x20 or less copied, and the
    // first byte above 0x20 is reduced by 0x20, which ends the escape.
    ++p;
    while (p < end) {
      const std::uint8_t b = *p++;
      if (b == kEsc) continue;
      if (b >= 0x21) {
        *o++ = static_cast<std::uint8_t>(b - 0x20);
        break;
      }
      *o++ = b;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

std::vector<std::uint8_t> unescape_frame(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  if (!unescape_into(bytes, out)) out.assign(bytes.begin(), bytes.end());
  return out;
}

}  // namespace p3
