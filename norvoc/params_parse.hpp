#pragma once
// The command line of a decoder converter, read into Params.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/cli.hpp"
#include "common/decoder_kind.hpp"
#include "common/result.hpp"
#include "norvoc/params.hpp"

namespace norvoc {

// The decoder port used when INTERFACE names none (and with autoconnect):
// prochip 3097 (listening), amb 5403, rr 3601, vostok 8899, others 0.
std::uint16_t default_decoder_port(common::DecoderKind kind);

// The command of a converter of this kind: its own options and the shared ones.
common::cli::CommandDef converter_command(common::DecoderKind kind);

// What parse_params does besides reading: replaced in tests.
struct ParseHooks {
  std::function<void(bool verbose, bool quite)> init_logger;
  std::function<void(std::uint32_t seconds)> sleep;
  std::function<void(std::string version, std::string app, std::string decoder_type,
                     std::string db_type)>
      start_telemetry;
  common::cli::EnvLookup env;
};
// The real ones: logs::init_logger, a blocking sleep, common::start_telemetry, the process
// environment.
ParseHooks process_hooks();

// The parser stopped the program: help or version (exit code 0, text in `out`) or a usage
// error (exit code 2, text in `err`).
struct ParseStop {
  int exit_code = 0;
  std::string out;
  std::string err;
};
using ParseOutcome = std::variant<ParseStop, common::Result<Params>>;

// Reads args (program name first) into Params, checking the values in a fixed order; the
// first failing check gives the error text.
ParseOutcome parse_params_args(common::DecoderKind kind, const std::vector<std::string>& args,
                               const ParseHooks& hooks);

// The process form: prints and exits (status 0 or 2) when the parser stops the program.
common::Result<Params> parse_params(const common::DecoderKind& kind, int argc,
                                    const char* const* argv);

// Debug texts: Params { autoconnect: false, db_url: Some("mysql://u:****@h/db"), ... } with
// the database password masked; NorvoWebSocket { port: 8080 }; UdpBroadcast { port: 9000 }.
std::string debug_text(const Params& params);
std::string debug_text(const NorvoWebSocket& ws);
std::string debug_text(const UdpBroadcast& udp);

}  // namespace norvoc
