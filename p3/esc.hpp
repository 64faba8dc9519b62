#pragma once
// Escaping of P3 frames: 0x8D, 0x8E and 0x8F never appear inside a frame on the wire.

#include <cstdint>
#include <span>
#include <vector>

namespace p3 {

inline constexpr std::uint8_t kSor = 0x8E;  // start of record
inline constexpr std::uint8_t kEor = 0x8F;  // end of record
inline constexpr std::uint8_t kEsc = 0x8D;  // escape byte

// The frame as sent: offsets 0 and 1 and the last byte are copied; every other 0x8D, 0x8E
// or 0x8F becomes 0x8D followed by the byte plus 0x20.
std::vector<std::uint8_t> escape_frame(std::span<const std::uint8_t> frame);

// The bytes as received, unescaped: 0x8D is dropped and the next byte above 0x20 is reduced
// by 0x20 (bytes of 0x20 or less in between are copied and leave the escape pending).
// Input without 0x8D comes back unchanged.
std::vector<std::uint8_t> unescape_frame(std::span<const std::uint8_t> bytes);

// Same, appending to `out` (cleared first); returns false when there was nothing to
// unescape, in which case `out` is left empty and the input is the result.
bool unescape_into(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

}  // namespace p3
