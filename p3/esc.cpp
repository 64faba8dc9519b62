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
  if (bytes.empty() || std::memchr(bytes.data(), kEsc, bytes.size()) == nullptr) return false;
  out.reserve(bytes.size());
  bool pending = false;
  for (std::uint8_t b : bytes) {
    if (b == kEsc) {
      pending = true;
    } else if (pending && b >= 0x21) {
      out.push_back(static_cast<std::uint8_t>(b - 0x20));
      pending = false;
    } else {
      out.push_back(b);
    }
  }
  return true;
}

std::vector<std::uint8_t> unescape_frame(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  if (!unescape_into(bytes, out)) out.assign(bytes.begin(), bytes.end());
  return out;
}

}  // namespace p3
