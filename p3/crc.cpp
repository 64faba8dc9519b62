#include "p3/crc.hpp"

#include <array>

namespace p3 {
namespace {

// The register after each byte is (register * x^8 + byte) mod P, P = x^16 + x^12 + x^5 + 1,
// so a run of bytes can be folded in at once: register * x^(8k) mod P plus the bytes, each
// multiplied by its power of x and reduced. kPow[k][b] = b * x^(8k) mod P. kPow[2] is the
// classic byte table.
using Table = std::array<std::uint16_t, 256>;

constexpr std::uint16_t mul_x(std::uint16_t v, int times) {
  for (int i = 0; i < times; ++i) {
    v = static_cast<std::uint16_t>((v & 0x8000u) ? ((v << 1) ^ 0x1021u) : (v << 1));
  }
  return v;
}

constexpr std::array<Table, 10> make_tables() {
  std::array<Table, 10> t{};
  for (int k = 0; k < 10; ++k) {
    for (unsigned b = 0; b < 256; ++b) t[k][b] = mul_x(static_cast<std::uint16_t>(b), 8 * k);
  }
  return t;
}

constexpr std::array<Table, 10> kPow = make_tables();
constexpr const Table& kTable = kPow[2];
static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042);

inline std::uint16_t step(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>(kTable[crc >> 8] ^ static_cast<std::uint16_t>((crc << 8) | b));
}

// Eight bytes at a time.
inline std::uint16_t step8(std::uint16_t crc, const std::uint8_t* p) {
  return static_cast<std::uint16_t>(kPow[9][crc >> 8] ^ kPow[8][crc & 0xFF] ^ kPow[7][p[0]] ^
                                    kPow[6][p[1]] ^ kPow[5][p[2]] ^ kPow[4][p[3]] ^
                                    kPow[3][p[4]] ^ kPow[2][p[5]] ^ (p[6] << 8) ^ p[7]);
}

}  // namespace

const std::uint16_t* p3_crc16_table() { return kTable.data(); }

std::uint16_t p3_crc16(std::span<const std::uint8_t> frame) {
  std::uint16_t crc = 0xFFFF;
  const std::size_t n = frame.size();
  const std::uint8_t* p = frame.data();
  std::size_t i = 0;
  for (; i < n && i < 6; ++i) crc = step(crc, (i == 4 || i == 5) ? std::uint8_t{0} : p[i]);
  for (; i + 8 <= n; i += 8) crc = step8(crc, p + i);
  for (; i < n; ++i) crc = step(crc, p[i]);
  return crc;
}

}  // namespace p3
