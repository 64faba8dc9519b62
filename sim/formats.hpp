#pragma once
// What the simulated decoder sends on the wire for a passing and for a status message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p3/passing.hpp"
#include "sim/params.hpp"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// "1;{number};{date};{time};888;4;-52.778000;38cd1c;0;;;;;;;;{decoder_id}\r\n". Date and time
// come from rtc_time: its first 10 characters, and HH:MM:SS.mmm (".000" without a fraction).
// A time text too short for that is logged and both fields left empty.
std::string rr_passing_line(const p3::Passing& passing);

// "@\t101\t{number}\t{transponder}\t{seconds:.3}\t146\t40\t2\tx3DD3\r\n", seconds being the
// elapsed whole milliseconds as a single-precision number divided by 1000.
std::string vostok_passing_line(const p3::Passing& passing, std::chrono::milliseconds elapsed);

// "#\t101\t795\t{counter}\tx2985\t406.246\t85\t43\t2\tx67E7\r\n".
std::string vostok_status_line(std::uint32_t counter);

// The bytes of one passing for the clients of this decoder kind: the P3 passing frame (AMB),
// the RR line (logged at debug as ">>> {line}"), the Vostok line. None for RRUsbBox, which
// can't produce a passing: "Invalid dcoder type" is logged and the run must end with code 1.
std::optional<Bytes> passing_message(const p3::Passing& passing, SimDecoderType type,
                                     std::chrono::milliseconds elapsed);

// The status message of this decoder kind, or none (RR, RRUsbBox). `counter` counts the
// Vostok status lines sent before this one.
std::optional<Bytes> status_message(SimDecoderType type, const std::string& decoder_id,
                                    std::uint32_t counter);

}  // namespace sim
