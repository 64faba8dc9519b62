#pragma once
// CRC-16 of a P3 frame.

#include <cstdint>
#include <span>

namespace p3 {

// CRC over a whole unescaped frame (start byte to end byte), with the two CRC bytes at
// offsets 4 and 5 counted as zero. Register starts at 0xFFFF; each byte enters the low end
// of the register (crc = T[crc >> 8] ^ ((crc << 8) | byte)), T being the non-reflected
// table of polynomial 0x1021; no final xor. Stored little-endian at offset 4.
// A frame shorter than 6 bytes is hashed as it is (no byte is treated as CRC).
std::uint16_t p3_crc16(std::span<const std::uint8_t> frame);

// The 256-entry table (exposed for tests).
const std::uint16_t* p3_crc16_table();

}  // namespace p3
