#pragma once
// Time sync frame sent to a decoder when a connection starts.

#include <cstdint>
#include <vector>

namespace p3 {

// TOR 0x0028, length 0, one field 0x03 LEN 4 holding `seconds` (computed by the caller).
std::vector<std::uint8_t> time_sync_frame(std::uint32_t seconds);

}  // namespace p3
