#pragma once
// The frames a simulated AMB decoder sends: PASSING, STATUS and the network-settings answer to
// discovery. Each writer returns a finished, escaped frame owned by the caller; none keeps state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p3/passing.hpp"

namespace p3 {

// PASSING record (type 0x0001). Fields, each only when the passing has the value: decoder id,
// passing number (low 32 bits), transponder, rtc_time as UTC microseconds, strength (rounded
// toward zero, held within 0..65535, NaN gives 0), hits, FLAGS (always; 0x0008 with a time),
// tran_code (at most 255 bytes). An rtc_time that is not an RFC 3339 date-time is logged and its
// field left out (and FLAGS is then 0).
std::vector<std::uint8_t> p3_passing_frame(const Passing& passing);

// STATUS record (type 0x0002) with the fixed noise 1, temperature 50 and input voltage 12.0 V.
std::vector<std::uint8_t> p3_status_frame(const std::optional<std::string>& decoder_id);

// Network-settings record (type 0x0016): the IPv4 address a.b.c.d (bytes d c b a) and the id.
std::vector<std::uint8_t> p3_network_settings_frame(std::array<std::uint8_t, 4> ip,
                                                    const std::optional<std::string>& decoder_id);

// Microseconds since 1970-01-01T00:00:00Z named by an RFC 3339 date-time text
// ("2025-01-01T12:00:00.5+02:00"; "T"/"t", "Z"/"z" accepted; fraction digits past the
// microsecond are dropped). None for any other text.
std::optional<std::int64_t> rfc3339_to_unix_micros(std::string_view text);

}  // namespace p3
