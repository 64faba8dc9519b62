/*
 * Appends a header whose length field grows with the payload, then the payload, leaving frames
 * already in the buffer untouched.
 */
#include "ws/ws_frame.hpp"

#include <cstdint>

namespace ws {

void append_text_frame(std::string& out, std::string_view payload) {
  out.push_back(static_cast<char>(0x81));  // FIN, text
  // Widened to 64 bits because the shift by 56 below would be undefined on a 32-bit size_t.
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    // High byte first: 300 bytes give 126, 1, 44.
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
}

}  // namespace ws
