#pragma once
#include <cstdint>
#include <string_view>

namespace common {

// The decoder a converter serves. Stored and sent as one byte.
enum class DecoderKind : std::uint8_t {
  prochip = 0,
  amb = 1,
  x2 = 2,
  rr = 3,
  rrusbbox = 4,
  vostok = 5,
};

// The lower-case name: "prochip", "amb", "x2", "rr", "rrusbbox", "vostok"; a byte outside the
// enumeration reads "prochip".
constexpr std::string_view decoder_kind_text(DecoderKind kind) {
  switch (kind) {
    case DecoderKind::prochip: return "prochip";
    case DecoderKind::amb: return "amb";
    case DecoderKind::x2: return "x2";
    case DecoderKind::rr: return "rr";
    case DecoderKind::rrusbbox: return "rrusbbox";
    case DecoderKind::vostok: return "vostok";
  }
  return "prochip";  // any other byte
}

}  // namespace common
