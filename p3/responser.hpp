#pragma once
// Frames sent to decoders: resend and discovery requests, version and time replies.
// Every builder returns the finished frame (CRC set, escaped), ready to write.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace p3 {

// Microseconds since 1970-01-01 00:00:00 UTC.
using TimeSource = std::function<std::int64_t()>;
// The system clock, truncated to whole microseconds.
std::int64_t system_time_us();

// TOR 0x0004, length 0; field 0x01 LEN 4 with the number when given, else no fields
// (which asks for all passings).
std::vector<std::uint8_t> resend_request_frame(std::optional<std::uint32_t> passing_number);

// TOR 0x0016, length 0x0042, one field 0x08 with LEN 0: 8E 02 42 00 AC C5 00 00 16 00 08 00 8F.
std::vector<std::uint8_t> discovery_request_frame();

// TOR 0x0003, length 0x0042: fixed version fields, then the decoder-id field when given.
std::vector<std::uint8_t> version_reply_frame(const std::optional<std::string>& decoder_id);

// VERSION request (TOR 0x0003, length 0); with the empty field 0x01 (asking for the decoder
// type) when any of the names is exactly "decoderType": 8E 02 00 00 A8 65 00 00 03 00 01 00 8F.
std::vector<std::uint8_t> version_request_frame(
    const std::optional<std::vector<std::string>>& empty_fields);

// TOR 0x0024, length 0: field 0x01 LEN 8 with `now_us` (signed), then the decoder-id field.
std::vector<std::uint8_t> time_reply_frame(const std::optional<std::string>& decoder_id,
                                           std::int64_t now_us);
// Same, with the system clock.
std::vector<std::uint8_t> time_reply_frame(const std::optional<std::string>& decoder_id);

}  // namespace p3
