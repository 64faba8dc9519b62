/*
 * Builds the command definition for one decoder kind, runs the arguments through it and turns the
 * matches into Params. parse_params is the process entry: it copies argv, calls parse_params_args
 * with the real hooks, and prints and exits if the parser stopped. parse_params_args reaches the
 * logger, the sleep, telemetry and the environment through the hooks. Its steps run in order:
 * logger, start-up delay, value checks mixed with telemetry, and last the split of INTERFACE into
 * host and port.
 */
#include "norvoc/params_parse.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/common_args.hpp"
#include "common/number.hpp"
#include "common/product.hpp"
#include "common/telemetry.hpp"
#include "logs/log.hpp"

namespace norvoc {
namespace {

using common::DecoderKind;
using common::make_error;
using common::cli::flag;
using common::cli::option;
using common::cli::positional;

constexpr const char* kParamsParseTarget = "norvoc::params";

// Keeps empty parts and returns at least one part, even for empty text. "host" gives {"host"},
// "host:5500" gives {"host", "5500"}, and ":5500" gives {"", "5500"}, whose empty host
// parse_params_args rejects.
std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    if (colon == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

}  // namespace

std::uint16_t default_decoder_port(DecoderKind kind) {
  switch (kind) {
    case DecoderKind::prochip: return 3097;
    case DecoderKind::amb: return 5403;
    case DecoderKind::rr: return 3601;
    case DecoderKind::vostok: return 8899;
    default: return 0;
  }
}

// The first argument of each flag, option and positional is the id that parse_params_args looks
// up, so the two must change together: "query_last_passing_number" is looked up, not "requery_db".
// The kind tests here also have counterparts there, which leave a field off when its option was
// not defined.
common::cli::CommandDef converter_command(DecoderKind kind) {
  common::cli::CommandDef c;
  c.name = std::string("Norvo Converter (") + common::kHomepage + ")";
  c.version = common::version_text();
  c.author = std::string("Author: ") + common::kAuthors;
  c.about = "Decodes timing line passings from decoders";
  if (kind == DecoderKind::rr) {
    c.options.push_back(flag("reset_before_use", 0, "reset_before_use",
                             "For USB Timing box: Resets decoder on connect, before using the "
                             "connection. This removes all stored data"));
  }
  for (auto& o : common::add_common_args()) c.options.push_back(std::move(o));
  if (kind != DecoderKind::prochip) {
    c.options.push_back(
        option("timeout_ms", 'm', "", "Connection timeout to decoder in milliseconds")
            .with_default("3000"));
    c.options.push_back(flag("query_last_passing_number", 'r', "requery_db",
                             "Re-query database for latest passing number to be downloaded from "
                             "decoder (not available for all decoders); not implemented for Redis"));
    c.options.push_back(flag("request_resend_passings", 'p', "request_passings",
                             "Requests all passings from decoder (does not work with all decoders)"));
    // Each of the two time flags names the other as a conflict, by id rather than by short letter.
    c.options.push_back(flag("timesync_utc", 'u', "timesync_utc",
                             "Set's UTC time to decoder on startup")
                            .conflicts_with("timesync"));
    c.options.push_back(flag("timesync", 't', "timesync", "Sets computer's time to decoder on startup")
                            .conflicts_with("timesync_utc"));
    c.options.push_back(option("rr_file", 0, "rr_file", "Enables saving to RaceResult file"));
    c.options.push_back(flag("autoconnect", 'a', "autoconnect",
                             "Discovers local network for available decoders and connects if possible"));
    c.options.push_back(positional(
        "INTERFACE", "Use IP address for LAN connections. COM or /dev/... for serial interface"));
  } else {
    c.options.push_back(positional("INTERFACE",
                                   "Use local network interface to listen on, like `localhost` or "
                                   "`0.0.0.0` to listen on all interfaces"));
    c.options.push_back(flag("prochip_use_v1", 0, "prochip_use_v1",
                             "ProChip TCP/IP protocol only: use legacy protocol V1 (not recommended)"));
  }
  return c;
}

// The sleep blocks the calling thread for the whole delay.
ParseHooks process_hooks() {
  ParseHooks h;
  h.init_logger = [](bool verbose, bool quite) { logs::init_logger(verbose, quite); };
  h.sleep = [](std::uint32_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
  h.start_telemetry = [](std::string version, std::string app, std::string decoder_type,
                         std::string db_type) {
    common::start_telemetry(std::move(version), std::move(app), std::move(decoder_type),
                            std::move(db_type));
  };
  h.env = common::cli::process_env;
  return h;
}

// Returns a ParseStop only when the command parser itself gave no matches; a value rejected
// further down comes back as an error inside the Result. The caller has to tell the two apart,
// since only the first carries an exit code.
ParseOutcome parse_params_args(DecoderKind kind, const std::vector<std::string>& args,
                               const ParseHooks& hooks) {
  const bool prochip = kind == DecoderKind::prochip;
  common::cli::Outcome parsed = common::cli::parse_command(converter_command(kind), args, hooks.env);
  if (!parsed.matches) return ParseStop{parsed.exit_code, parsed.out, parsed.err};
  const common::cli::Matches& m = *parsed.matches;

  // Set up before the first log record below. The hook is called without testing for an empty
  // std::function, which would throw std::bad_function_call, so a substitute ParseHooks must fill
  // the members it can reach.
  hooks.init_logger(m.flag("verbose"), m.flag("quite"));

  // Start-up delay: a text that is not a number counts as no delay.
  std::uint32_t delay = 0;
  if (auto d = common::parse_number<std::uint32_t>(m.value("startup_delay_secs").value_or("0"))) {
    delay = *d;
  }
  // The wait comes before the value checks, so with a delay of 30 a bad port number is reported
  // only after 30 seconds.
  if (delay > 0) {
    logs::info(kParamsParseTarget, "Startup delay {}", delay);
    hooks.sleep(delay);
  }

  Params p;
  // "de" is looked at first; "db" counts only when "de" is absent. With neither, db_url stays as
  // Params sets it up.
  if (const auto de = m.value("de")) {
    p.db_url = common::decode_dbe_url(*de);
    // Running on without the database the user asked for would lose every passing's record.
    if (!p.db_url) return make_error("Invalid DBE url: --de must be the Base64 form of a database URL");
  } else if (const auto db = m.value("db")) {
    p.db_url = *db;
  }

  // The prochip command does not define this flag, so the lookup is skipped and the field is
  // false; the other !prochip tests below work the same way.
  p.query_db_on_startup = !prochip && m.flag("query_last_passing_number");

  if (const auto ws = m.value("websocket_port")) {
    auto port = common::parse_number<std::uint16_t>(*ws);
    if (!port) return make_error(port.error());
    p.websocket = NorvoWebSocket{*port};
  }
  if (const auto udp = m.value("udp_broadcast_port")) {
    auto port = common::parse_number<std::uint16_t>(*udp);
    if (!port) return make_error("Invalid UDP port number");
    p.udp_broadcast = UdpBroadcast{*port};
  }

  p.autoconnect = !prochip && m.flag("autoconnect");
  const std::optional<std::string> interface_arg = m.value("INTERFACE");
  logs::debug(kParamsParseTarget, "autoconnect {}", p.autoconnect);
  // Equal means both or neither were given, and both cases are errors: exactly one must be
  // present. For prochip autoconnect is false here, so INTERFACE is required.
  if (p.autoconnect == interface_arg.has_value()) {
    return make_error("one of `autoconnect flag` or `interface name` must be provided");
  }
  const std::vector<std::string> parts = interface_arg ? split_colons(*interface_arg) : std::vector<std::string>{};

  p.time_sync_utc = !prochip && m.flag("timesync_utc");
  p.time_sync = !prochip && m.flag("timesync");

  // The uint8_t target limits the pool size to 255. The fallback "10" is used when the match holds
  // no value.
  auto pool = common::parse_number<std::uint8_t>(m.value("db_connection_pool_size_max").value_or("10"));
  if (!pool) return make_error("Invalid value for DB connection pool size");
  p.db_connection_pool_size_max = *pool;

  auto db_timeout =
      common::parse_number<std::uint32_t>(m.value("db_connection_timeout_ms").value_or("1000"));
  if (!db_timeout) return make_error(db_timeout.error());
  p.db_connection_timeout_ms = *db_timeout;

  // The prochip command has no timeout_ms option, so the field gets the same 3000 that the other
  // kinds have as their default.
  if (prochip) {
    p.timeout_ms = 3000;
  } else {
    auto timeout = common::parse_number<std::uint32_t>(m.value("timeout_ms").value_or("3000"));
    if (!timeout) return make_error("Invalid value for Decoder connection timeout");
    p.timeout_ms = *timeout;
  }

  p.reset_before_use = kind == DecoderKind::rr && m.flag("reset_before_use");

  // Telemetry starts after the numeric options were accepted but before INTERFACE is taken apart,
  // so an error in the host or port is returned with telemetry already started.
  if (!m.flag("skip_telemetry_upload")) {
    hooks.start_telemetry(common::version_text(), "norvoc-amb",
                          std::string(common::decoder_kind_text(kind)),
                          common::before_colon(p.db_url));
  }

  p.prochip_use_v1 = prochip && m.flag("prochip_use_v1");

  // This case must be tested first: with autoconnect there is no INTERFACE, parts is empty, and
  // the last branch would read interface_arg without a value. For kind amb, "host" gives port 5403
  // and "host:5500" gives 5500.
  if (p.autoconnect) {
    p.interface_name.clear();
    p.decoder_port = default_decoder_port(kind);
  } else if (parts.size() == 1) {
    p.interface_name = parts[0];
    p.decoder_port = default_decoder_port(kind);
  } else if (parts.size() == 2) {
    // A colon commits the user to a port: the default is not used here, even when the text after
    // the colon is empty.
    p.interface_name = parts[0];
    auto port = common::parse_number<std::uint16_t>(parts[1]);
    if (!port) return make_error("Port parsing error");
    p.decoder_port = *port;
  } else {
    // Reached with three or more parts, such as "host:1:2".
    return make_error("Unable to parse interface " + *interface_arg);
  }
  // An empty host would quietly mean this machine; make the user say so.
  if (!p.autoconnect && p.interface_name.empty()) {
    return make_error("Missing host name in interface \"" + *interface_arg + "\"");
  }

  if (!prochip) p.rr_file = m.value("rr_file");
  p.request_passings = !prochip && m.flag("request_resend_passings");
  return p;
}

common::Result<Params> parse_params(const DecoderKind& kind, int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null argv entry becomes an empty string, because building a std::string from a null pointer
  // is undefined.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  ParseOutcome outcome = parse_params_args(kind, args, process_hooks());
  // stdout is flushed before stderr is written, so the two texts come out in that order. std::exit
  // does not return, which leaves only the Result alternative for the std::get below.
  if (auto* stop = std::get_if<ParseStop>(&outcome)) {
    std::fputs(stop->out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(stop->err.c_str(), stderr);
    std::fflush(stderr);
    std::exit(stop->exit_code);
  }
  return std::get<common::Result<Params>>(std::move(outcome));
}

}  // namespace norvoc
