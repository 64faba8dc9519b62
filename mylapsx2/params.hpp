#pragma once
// The command line of the X2 converter, read into X2Params. Log target
// "mylaps_x2::params".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/result.hpp"
#include "norvoc/params_parse.hpp"

namespace mylapsx2 {

struct X2Params {
  std::string hostname;  // X2 timing server, never empty
  std::string username;  // never empty
  std::string password;  // never empty; handed to the SDK's connect call only, never logged
  std::optional<std::string> db_url;         // absent: no database output
  std::uint64_t log_passing_history_mins = 0;  // minutes of history asked for at start
  std::optional<std::uint16_t> websocket_port;  // absent: no WebSocket output
  std::uint32_t db_connection_timeout_ms = 1000;
  bool mock_mode = false;             // generate passings instead of using the SDK
  bool log_passings = false;          // collect passings
  bool log_passing_triggers = false;  // collect passing triggers
  std::uint8_t db_connection_pool_size_max = 10;
};

// The X2 converter's command: its own arguments, then the shared options.
common::cli::CommandDef x2_command();

using X2ParseOutcome = std::variant<norvoc::ParseStop, common::Result<X2Params>>;

// Reads args (program name first): sets up the logger, waits out the start-up delay, checks
// every value in a fixed order (the first failing check gives the error text) and starts the
// telemetry upload unless told not to.
X2ParseOutcome x2_params_args(const std::vector<std::string>& args, const norvoc::ParseHooks& hooks);

// The process form: prints and exits (status 0 or 2) when the parser stops the program.
common::Result<X2Params> x2_params(int argc, const char* const* argv);

}  // namespace mylapsx2
