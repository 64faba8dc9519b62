#pragma once
// What a converter first says to its decoder: RaceResult set-up commands, the time sync and
// the resend requests, built once per run before the first connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decoder_kind.hpp"

namespace norvoc {

using CommandList = std::vector<std::vector<std::uint8_t>>;

// An address names a serial port when it begins with "COM" or "/dev/" (case-sensitive).
bool is_serial_port(std::string_view address);

// The clock and the local UTC offset (local time minus UTC, in seconds, daylight saving
// included) at a given instant. Tests hand in fixed ones.
struct TimeSource {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::int64_t(std::chrono::system_clock::time_point)> utc_offset_seconds;
};
TimeSource system_time_source();

// The local UTC offset of the platform's time-zone rules at that instant.
std::int64_t local_utc_offset_seconds(std::chrono::system_clock::time_point at);

// Appends the time-sync frame for an AMB decoder (UTC seconds, or local wall-clock seconds
// counted as if they were UTC); warns for RaceResult; nothing for other kinds. A clock
// before 1970 is a fatal error (common::panic).
void time_sync_command(common::DecoderKind kind, bool utc, CommandList& list,
                       const TimeSource& time = system_time_source());

// The list, in order: RaceResult set-up commands (rr over the network), the time sync, the
// resend request from the last stored passing number, the request for all passings.
CommandList initial_decoder_commands(common::DecoderKind kind, bool time_sync, bool time_sync_utc,
                                     const std::string& interface_name, bool query_db_on_startup,
                                     bool request_passings,
                                     std::optional<std::uint64_t> last_passing_number,
                                     const TimeSource& time = system_time_source());

}  // namespace norvoc
