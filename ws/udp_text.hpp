#pragma once
// The datagram text of the UDP broadcast output.

#include <optional>
#include <string>

#include "p3/passing.hpp"

namespace ws {

// "<code>;<time>;<decoder>;" where code is tran_code when present (even empty), else the
// transponder number; time is bytes 11 up to min(n, 24) of the n-byte rtc_time when n is at
// least 21, else empty; decoder is decoder_id or empty. nullopt (and a debug record under
// "ws::udp_broadcast") when the passing has no rtc_time or neither code.
std::optional<std::string> udp_passing_text(const p3::Passing& passing);

}  // namespace ws
