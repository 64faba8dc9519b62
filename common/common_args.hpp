#pragma once
// The options every program shares and the small helpers around them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli.hpp"

namespace common {

// The ten shared options, in the order they are appended to a command: verbose, quite, db,
// de, websocket_port, udp_broadcast_port, db_connection_pool_size_max,
// db_connection_timeout_ms, startup_delay_secs, skip_telemetry_upload.
std::vector<cli::OptionDef> add_common_args();

// The skip_telemetry_upload flag alone.
cli::OptionDef add_skip_telemetry_arg();

// "7.5.0/" followed by the 40 lower-case hex digits of the build's commit.
std::string version_text();

// Decodes the value of --de (strict, padded standard Base64) into the database URL.
// Not valid Base64: warn record "Invalid DBE url" (target "common") and nullopt.
// Valid Base64 of bytes that are not UTF-8: nullopt, no record.
std::optional<std::string> decode_dbe_url(std::string_view value);

// The part of the text before its first ":"; empty for nullopt or a text without ":".
std::string before_colon(const std::optional<std::string>& text);

}  // namespace common
