#include "ws/udp_text.hpp"

#include <string_view>

#include <fmt/format.h>

#include "logs/log.hpp"

namespace ws {
namespace {

constexpr const char* kUdpTextTarget = "ws::udp_broadcast";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes 11 up to min(n, 24) of the time text when it is at least 21 bytes long. A cut that
// would fall inside a multi-byte character is moved to the character's edge (start forward,
// end back), so the datagram stays valid UTF-8.
std::string time_field(std::string_view t) {
  if (t.size() < 21) return {};
  std::size_t begin = 11;
  std::size_t end = t.size() < 24 ? t.size() : 24;
  while (begin < end && is_continuation_byte(t[begin])) ++begin;
  while (end > begin && end < t.size() && is_continuation_byte(t[end])) --end;
  return std::string(t.substr(begin, end - begin));
}

}  // namespace

std::optional<std::string> udp_passing_text(const p3::Passing& p) {
  std::string code;
  bool valid = p.rtc_time.has_value();
  if (valid) {
    if (p.tran_code) {
      if (p.transponder && p.decoder_id) {
        logs::debug(kUdpTextTarget, "Transponder and tans_code received in passing. Using trans_code");
      }
      code = *p.tran_code;
    } else if (p.transponder) {
      code = fmt::format("{}", *p.transponder);
    } else {
      valid = false;
    }
  }
  if (!valid) {
    logs::debug(kUdpTextTarget, "Invalid Passing received for UDP broadcaster");
    return std::nullopt;
  }
  return fmt::format("{};{};{};", code, time_field(*p.rtc_time), p.decoder_id.value_or(""));
}

}  // namespace ws
