#include "p3/crc.hpp"

#include <array>

namespace p3 {
namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int k = 0; k < 8; ++k) r = (r & 0x8000u) ? ((r << 1) ^ 0x1021u) : (r << 1);
    t[i] = static_cast<std::uint16_t>(r & 0xFFFFu);
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042);

inline std::uint16_t step(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>(kTable[crc >> 8] ^ static_cast<std::uint16_t>((crc << 8) | b));
}

}  // namespace

const std::uint16_t* p3_crc16_table() { return kTable.data(); }

std::uint16_t p3_crc16(std::span<const std::uint8_t> frame) {
  std::uint16_t crc = 0xFFFF;
  const std::size_t n = frame.size();
  for (std::size_t i = 0; i < n; ++i) {
    crc = step(crc, (i == 4 || i == 5) ? std::uint8_t{0} : frame[i]);
  }
  return crc;
}

}  // namespace p3
