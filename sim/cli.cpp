/*
 * Turns the command line into checked simulator parameters. An option table drives the shared
 * parser, its matches are copied by id into a SimArgs, and the entry point then sets up logging
 * and passes the values to check_sim_args. Option values travel as text, so nothing here judges
 * their content. The ids are plain strings used by both the table and the copying code, so the two
 * must change together.
 */
#include "sim/cli.hpp"

#include <iostream>

#include <fmt/format.h>

#include "common/cli.hpp"
#include "common/common_args.hpp"
#include "common/panic.hpp"
#include "common/product.hpp"
#include "common/telemetry.hpp"
#include "logs/debug_text.hpp"
#include "logs/log.hpp"

namespace sim {
namespace {

common::cli::CommandDef sim_command() {
  namespace cli = common::cli;
  common::cli::CommandDef c;
  c.name = fmt::format("Norvo Simulator ({})", common::kHomepage);
  c.version = common::version_text();
  c.version_shows_name = true;
  c.author = fmt::format("Author: {}", common::kAuthors);
  c.about = "Simulates race timing devices";
  // The defaults also show the expected form: ranges are written `from-to`, and numbers stay
  // strings. The verbose and quite flags each name the other as a conflict, by id, so renaming one
  // means editing both entries.
  c.options = {
      cli::positional("DECODER_TYPE", "Decoder type; AMB or RR or RRUsbBox or Vostok")
          .with_default("AMB"),
      cli::option("passing-numbers", 'n', "passing-numbers", "Passing numbers to generate `from-to`")
          .with_default("1-3000"),
      cli::option("passing-delay", 'd', "passing-delay", "Passing delay in milliseconds `from-to`")
          .with_default("1000-3000"),
      cli::option("decoder-id", 0, "decoder-id", "Decoder ID send in every message")
          .with_default("0A87E5"),
      cli::flag("verbose", 'v', "verbose", "Enable verbose output").conflicts_with("quite"),
      cli::flag("quite", 'q', "quite", "enable quite mode, reports errors and warning only")
          .conflicts_with("verbose"),
      cli::option("transponder", 't', "transponder",
                  "transponder number to use in passings messages, multiple values separated by "
                  "',', example: 12345,23456,4554444"),
      cli::option("tran_code", 'c', "tran_code",
                  "trans code string to use in passings messages, multiple values separated by "
                  "',', example: x-1,d-345,aa-199"),
      cli::flag("utc", 'u', "utc", "use UTC time instead of default RTC"),
      cli::option("hits", 0, "hits", "hits to use in passing messages").with_default("100"),
      cli::option("strength", 's', "strength", "strength to use in passing messages")
          .with_default("300"),
      cli::option("startup_delay_secs", 'x', "startup_delay_secs",
                  "messages passing startup delay in secs")
          .with_default("0"),
      cli::option("shutdown_delay_secs", 'y', "shutdown_delay_secs",
                  "messages passing shutdown delay in secs")
          .with_default("0"),
      cli::option("my_ip", 'm', "my_ip",
                  "IP address to reply on auto-discovery message. Example: 192.168.1.10"),
      cli::option("serial_port", 'p', "serial_port",
                  "Serial port to access, example COM4 or /dev/ttyGS0"),
      common::add_skip_telemetry_arg(),
  };
  return c;
}

SimArgs args_from(const common::cli::Matches& m) {
  SimArgs a;
  // Leaves the target at its SimArgs initial value when the parser has nothing for the id.
  const auto text = [&](std::string_view id, std::string& target) {
    if (auto v = m.value(id)) target = *v;
  };
  text("DECODER_TYPE", a.decoder_type);
  text("passing-numbers", a.passing_numbers);
  text("passing-delay", a.passing_delay);
  text("decoder-id", a.decoder_id);
  a.verbose = m.flag("verbose");
  a.quite = m.flag("quite");
  // Assigned directly instead of through `text`, so an option that was not given stays
  // distinguishable from one that was.
  a.transponder = m.value("transponder");
  a.tran_code = m.value("tran_code");
  a.utc = m.flag("utc");
  text("hits", a.hits);
  text("strength", a.strength);
  text("startup_delay_secs", a.startup_delay_secs);
  text("shutdown_delay_secs", a.shutdown_delay_secs);
  a.my_ip = m.value("my_ip");
  a.serial_port = m.value("serial_port");
  // This id is not spelled out in the option table above; it has to match the one that
  // common::add_skip_telemetry_arg defines.
  a.skip_telemetry_upload = m.flag("skip_telemetry_upload");
  return a;
}

}  // namespace

ParsedArgs parse_sim_args(int argc, const char* const* argv) {
  // The program name in argv[0] is handed to the parser as the first word.
  std::vector<std::string> words(argv, argv + argc);
  auto outcome = common::cli::parse_command(sim_command(), words);
  // Both streams are flushed here, so the parser's text is out even if the caller exits right
  // after.
  std::cout << outcome.out << std::flush;
  std::cerr << outcome.err << std::flush;
  ParsedArgs out;
  out.exit_code = outcome.exit_code;
  if (outcome.matches) out.args = args_from(*outcome.matches);
  return out;
}

ParamsOutcome sim_params(int argc, char** argv) {
  auto parsed = parse_sim_args(argc, argv);
  // Decide on `args`, not on the exit code: help and version also end here, with code 0, before
  // any logger or telemetry exists.
  if (!parsed.args) {
    ParamsOutcome o;
    o.exit_code = parsed.exit_code;
    return o;
  }
  // The logger comes before the hook and the checks, so that whatever they log follows the verbose
  // and quite choice.
  logs::init_logger(parsed.args->verbose, parsed.args->quite);
  common::install_panic_log_hook();
  // Telemetry is only offered as a callback: it starts if and when check_sim_args calls it with a
  // decoder type. The view is copied into a string for the call.
  return check_sim_args(*parsed.args, [](std::string_view decoder_type) {
    common::start_telemetry(common::version_text(), "norvoc-sim", std::string(decoder_type), "");
  });
}

// The newline is included, so the result can be written as it is: the text a"b gives `Error:
// "a\"b"` and a line end.
std::string error_line(const std::string& text) {
  return "Error: " + logs::quoted_debug(text) + "\n";
}

}  // namespace sim
