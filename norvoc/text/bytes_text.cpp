/*
 * Renders raw bytes as readable text, either as a list of hexadecimal pairs or as escaped ASCII;
 * every byte value has a form, so neither can fail.
 */
#include "norvoc/text/bytes_text.hpp"

#include <fmt/format.h>

namespace norvoc::text {

// Empty input gives "[]".
std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{:02X}", bytes[i]);
  }
  out += "]";
  return out;
}

std::string escape_ascii(std::string_view bytes) {
  std::string out;
  // Only a lower bound, since an escaped byte takes two or four characters.
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, 0xFF would otherwise be negative and not print as \xff.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out += ch;
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  return out;
}

}  // namespace norvoc::text
