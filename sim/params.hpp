#pragma once
// The simulator's settings: the decoder kind it plays and everything the generator, the status
// timer and the discovery responder read. Checked once at start; never changed afterwards.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sim {

enum class SimDecoderType : std::uint8_t { AMB = 0, RR = 1, RRUsbBox = 2, Vostok = 3 };

// "amb", "rr", "rrusbbox", "vostok".
std::string_view decoder_type_text(SimDecoderType type);
// The TCP port a decoder of this kind listens on: 5403, 3601, 0 (system's choice), 8899.
std::uint16_t decoder_type_port(SimDecoderType type);
// Any letter case; none for anything else.
std::optional<SimDecoderType> decoder_type_from_text(std::string_view text);

// A closed range of unsigned numbers; from < to, or from == to for a single number.
struct Range {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Range&) const = default;
};

struct SimParams {
  SimDecoderType decoder_type = SimDecoderType::AMB;
  std::uint16_t tcp_port = 5403;
  std::string decoder_id = "0A87E5";  // as the user wrote it; reads as hexadecimal u32
  Range passing_numbers{1, 3000};
  Range delay_range{1000, 3000};  // milliseconds
  std::uint16_t hits = 100;
  std::uint16_t strength = 300;
  std::uint16_t startup_delay_secs = 0;
  std::uint16_t shutdown_delay_secs = 0;
  bool utc = false;  // accepted and kept; times are always local
  std::optional<std::array<std::uint8_t, 4>> my_ip;
  std::optional<std::string> serial_port;  // accepted and kept; no serial port is opened
  std::optional<std::vector<std::uint32_t>> transponders;
  std::optional<std::vector<std::string>> tran_codes;
};

// The option values as the command line gave them (defaults filled in).
struct SimArgs {
  std::string decoder_type = "AMB";
  std::string passing_numbers = "1-3000";
  std::string passing_delay = "1000-3000";
  std::string decoder_id = "0A87E5";
  bool verbose = false;
  bool quite = false;
  std::optional<std::string> transponder;
  std::optional<std::string> tran_code;
  bool utc = false;
  std::string hits = "100";
  std::string strength = "300";
  std::string startup_delay_secs = "0";
  std::string shutdown_delay_secs = "0";
  std::optional<std::string> my_ip;
  std::optional<std::string> serial_port;
  bool skip_telemetry_upload = false;
};

// What reading the settings ended in: settings to run with, an error text for the run
// (exit code 1 with the "Error:" line), or an exit code to end with at once.
struct ParamsOutcome {
  std::optional<SimParams> params;
  std::optional<std::string> error;
  std::optional<int> exit_code;
};

// "from-to" or a single number N (giving N-N). Error texts: "min error parse",
// "max error parse", "invalid range {from}-{to}", "Invalid value {text}".
common::Result<Range> parse_range(std::string_view text);
// Each piece an unsigned 32-bit number, else "Invalid transponder number".
common::Result<std::vector<std::uint32_t>> parse_transponders(const std::vector<std::string>& pieces);
// Dotted-decimal IPv4: four numbers 0..255, no leading zeros, nothing around.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
// The text cut at every "," (empty pieces kept).
std::vector<std::string> split_commas(std::string_view text);

// Checks the values in their fixed order; the first failure wins. `start_telemetry` is
// called with the decoder type's text once the type is known, unless the upload is skipped.
// Logs "Starting for decoder type: {} " (target norvoc_sim::params).
ParamsOutcome check_sim_args(const SimArgs& args,
                             const std::function<void(std::string_view)>& start_telemetry);

}  // namespace sim
