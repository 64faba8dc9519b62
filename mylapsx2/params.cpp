/*
 * Declares the converter's command line and turns its matches into X2Params. x2_params_args does
 * the work and reaches the environment, logger, sleep and telemetry through hooks, so it never
 * ends the process itself; x2_params supplies the process hooks, prints the parser's texts and
 * exits. The logger is set up before the first message here, and telemetry starts last, once every
 * check has passed.
 */
#include "mylapsx2/params.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/common_args.hpp"
#include "common/number.hpp"
#include "common/product.hpp"
#include "common/url_mask.hpp"
#include "logs/debug_text.hpp"
#include "logs/log.hpp"

namespace mylapsx2 {
namespace {

using common::make_error;
using common::parse_number;
using common::cli::flag;
using common::cli::option;
using common::cli::positional;

constexpr const char* kParamsTarget = "mylaps_x2::params";

// The password is masked before quoting because the result goes to the log.
std::string masked_debug(const std::optional<std::string>& url) {
  if (!url) return "None";
  return "Some(" + logs::quoted_debug(common::mask_url_password(*url)) + ")";
}

}  // namespace

common::cli::CommandDef x2_command() {
  common::cli::CommandDef c;
  c.name = std::string("Norvo Converter (") + common::kHomepage + ")";
  c.version = common::version_text();
  c.author = std::string("Author: ") + common::kAuthors;
  c.options.push_back(positional("hostname", "MyLaps X2 server hostname or ip address").require());
  c.options.push_back(positional("username", "MyLaps X2 server username").require());
  c.options.push_back(positional("password", "MyLaps X2 server user's password").require());
  c.options.push_back(flag("mock_mode", 'm', "", "").hide());
  c.options.push_back(flag("log_passings", 'p', "", "Enables collecting passings"));
  c.options.push_back(flag("log_passing_triggers", 't', "", "Enables collecting passing triggers"));
  c.options.push_back(option("log_passing_history_mins", 'x', "log_passing_history_mins",
                             "Requesting passings from history [mins]")
                          .with_default("0"));
  // The database, WebSocket, delay, verbosity and telemetry names read in x2_params_args are not
  // declared above; they must match the shared options appended here.
  for (auto& o : common::add_common_args()) c.options.push_back(std::move(o));
  return c;
}

X2ParseOutcome x2_params_args(const std::vector<std::string>& args, const norvoc::ParseHooks& hooks) {
  common::cli::Outcome parsed = common::cli::parse_command(x2_command(), args, hooks.env);
  // Stops before the logger is set up or any delay is waited out; the caller gets the exit code
  // and both texts and decides what to do with them.
  if (!parsed.matches) return norvoc::ParseStop{parsed.exit_code, parsed.out, parsed.err};
  const common::cli::Matches& m = *parsed.matches;
  // The parser has made sure the three positional arguments are given; an empty one is
  // still possible.
  hooks.init_logger(m.flag("verbose"), m.flag("quite"));

  // Text that can't be read as a number leaves the delay at 0 and the start goes on, unlike the
  // later numbers, which end with an error.
  std::uint32_t delay = 0;
  if (auto d = parse_number<std::uint32_t>(m.value("startup_delay_secs").value_or("0"))) delay = *d;
  if (delay > 0) {
    logs::info(kParamsTarget, "Startup delay {}", delay);
    hooks.sleep(delay);
  }

  X2Params p;
  p.hostname = m.value("hostname").value_or("");
  p.username = m.value("username").value_or("");
  p.password = m.value("password").value_or("");
  if (p.hostname.empty()) return make_error("MyLaps X2 server name missing");
  if (p.username.empty()) return make_error("MyLaps X2 username missing");
  if (p.password.empty()) return make_error("MyLaps X2 password missing");

  // "de" takes precedence: when it is given, "db" isn't looked at, even if decoding fails. With
  // neither, db_url stays empty and no database output is started.
  if (const auto de = m.value("de")) {
    p.db_url = common::decode_dbe_url(*de);
    // Running on without the database the user asked for would lose every passing's record.
    if (!p.db_url) return make_error("Invalid DBE url: --de must be the Base64 form of a database URL");
  } else if (const auto db = m.value("db")) {
    p.db_url = *db;
  }
  logs::debug(kParamsTarget, "Database {}", masked_debug(p.db_url));

  // The target type sets the range: a pool size has to fit in 8 bits, so 255 is the largest that
  // can be stored.
  auto pool = parse_number<std::uint8_t>(m.value("db_connection_pool_size_max").value_or("10"));
  if (!pool) return make_error("Invalid value for DB connection pool size");
  p.db_connection_pool_size_max = *pool;

  auto timeout = parse_number<std::uint32_t>(m.value("db_connection_timeout_ms").value_or("1000"));
  if (!timeout) return make_error("Invalid value for DB connection timeout size");
  p.db_connection_timeout_ms = *timeout;

  // There is no default here: leaving the option out keeps websocket_port empty, which is what
  // later selects the placeholder instead of the server.
  if (const auto ws = m.value("websocket_port")) {
    auto port = parse_number<std::uint16_t>(*ws);
    if (!port) return make_error("Invalid Websocket port number");
    p.websocket_port = *port;
  }

  auto mins = parse_number<std::uint64_t>(m.value("log_passing_history_mins").value_or("0"));
  if (!mins) return make_error("Invalid value for log_passing_history_mins");
  p.log_passing_history_mins = *mins;

  p.mock_mode = m.flag("mock_mode");
  p.log_passings = m.flag("log_passings");
  p.log_passing_triggers = m.flag("log_passing_triggers");

  // Placed after all checks, so a command line refused with an error starts no upload. The hook
  // gets only what before_colon takes from the database URL, not the whole URL.
  if (!m.flag("skip_telemetry_upload")) {
    hooks.start_telemetry(common::version_text(), "norvoc-x2", "x2", common::before_colon(p.db_url));
  }
  return p;
}

common::Result<X2Params> x2_params(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null entry becomes an empty string, which keeps the count and position of the other
  // arguments.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  X2ParseOutcome outcome = x2_params_args(args, norvoc::process_hooks());
  if (auto* stop = std::get_if<norvoc::ParseStop>(&outcome)) {
    std::fputs(stop->out.c_str(), stdout);
    // Flushing stdout before writing to stderr keeps the two texts in order when both go to the
    // same terminal.
    std::fflush(stdout);
    std::fputs(stop->err.c_str(), stderr);
    std::fflush(stderr);
    std::exit(stop->exit_code);
  }
  // The stop case has left the process above, so the variant holds the Result here and std::get
  // can't throw.
  return std::get<common::Result<X2Params>>(std::move(outcome));
}

}  // namespace mylapsx2
