#pragma once
// The simulator's command line: defines and reads the options, sets up the logger, checks every
// value in order and starts the telemetry upload.

#include <string>

#include "sim/params.hpp"

namespace sim {

// Help, version and usage errors are answered by the parser (exit codes 0, 0 and 2, returned
// in `exit_code`); otherwise the logger is set up and the values checked (check_sim_args).
ParamsOutcome sim_params(int argc, char** argv);

// Parses only (no logger, no checks): the option values, or the exit code the parser chose
// after writing help, version or the usage error. For tests of the option table.
struct ParsedArgs {
  std::optional<SimArgs> args;
  int exit_code = 0;
};
ParsedArgs parse_sim_args(int argc, const char* const* argv);

// `Error: "<text>"` with the text as a quoted literal (\" \\ \n \r \t \0 \u{hex} escapes).
std::string error_line(const std::string& text);

}  // namespace sim
