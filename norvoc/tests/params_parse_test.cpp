/*
 * Feeds argument lists to the command-line parser, with hooks standing in for the logger, the
 * delay, telemetry and the environment. The parser gives back either a stop with an exit code and
 * text, or a result that holds the Params or an error text. The tables describe a good result as
 * changes to the defaults in base(), and one test body checks all of their rows. The single tests
 * after them cover what a table can't show: default ports, side effects and the point at which
 * they happen, the help text and the debug text.
 */
#include "norvoc/params_parse.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/common_args.hpp"
#include "logs/log.hpp"

// Table rows leave trailing members at their defaults (in this file only: popped at its end).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using common::DecoderKind;
using norvoc::Params;

// What the parser asked of the hooks. An empty logger means that the hook was not called at all;
// the lists show how many times the other two were.
struct Calls {
  std::optional<std::pair<bool, bool>> logger;
  std::vector<std::uint32_t> sleeps;
  std::vector<std::vector<std::string>> telemetry;
};

struct ParseRun {
  norvoc::ParseOutcome outcome;
  Calls calls;
};

ParseRun parse(DecoderKind kind, std::vector<std::string> args,
          std::map<std::string, std::string> env = {}) {
  // The outcome needs some value until the parser returns; this stop is overwritten below.
  ParseRun run{norvoc::ParseStop{}, {}};
  norvoc::ParseHooks hooks;
  // The hooks refer to the local run, so they must not be kept beyond this call.
  hooks.init_logger = [&](bool v, bool q) { run.calls.logger = std::make_pair(v, q); };
  hooks.sleep = [&](std::uint32_t s) { run.calls.sleeps.push_back(s); };
  hooks.start_telemetry = [&](std::string a, std::string b, std::string c, std::string d) {
    run.calls.telemetry.push_back({a, b, c, d});
  };
  // Answers from the case's own map, so a DB_URL set on the machine that runs the tests can't
  // change a result.
  hooks.env = [env](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  // The parser takes the first element for the program name, and the help test finds it again in
  // the usage line.
  args.insert(args.begin(), "norvoc_test");
  run.outcome = norvoc::parse_params_args(kind, args, hooks);
  return run;
}

// The Params of a plain run of this kind at this address and port.
Params base(DecoderKind kind, std::string interface_name, std::uint16_t port) {
  Params p;
  p.interface_name = std::move(interface_name);
  p.decoder_port = port;
  // These defaults are written out and not taken from the parser, so a changed default makes the
  // plain rows fail.
  p.timeout_ms = 3000;
  p.db_connection_pool_size_max = 10;
  p.db_connection_timeout_ms = 1000;
  (void)kind;
  return p;
}

// One row of a table. Three kinds of expectation are looked at in turn: a stop if the code is not
// negative, else an error if its text is not empty, else success. On success a null expect means
// that base() must come out unchanged.
struct ParamsCase {
  const char* name;
  DecoderKind kind;
  std::vector<std::string> args;
  std::function<void(Params&)> expect;  // changes to base(kind, "10.0.0.5", default port)
  const char* error = "";               // expected error text instead
  std::map<std::string, std::string> env = {};
  int stop = -1;                        // expected exit code when the parser stops
};

// Holds no state; it lets every decoder kind run the same test body over rows of its own.
class ParamsTable : public testing::TestWithParam<ParamsCase> {};

TEST_P(ParamsTable, ArgumentsGiveParamsOrTheFirstError) {
  const auto& c = GetParam();
  logs::Capture cap("debug");
  const ParseRun r = parse(c.kind, c.args, c.env);
  if (c.stop >= 0) {
    const auto* stop = std::get_if<norvoc::ParseStop>(&r.outcome);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->exit_code, c.stop);
    // Help, version and refused options end the run before logging is set up.
    EXPECT_FALSE(r.calls.logger);
    return;
  }
  const auto* result = std::get_if<common::Result<Params>>(&r.outcome);
  // The text after << is evaluated only if the check fails, so std::get doesn't run for an outcome
  // that holds a result.
  ASSERT_NE(result, nullptr) << std::get<norvoc::ParseStop>(r.outcome).err;
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(result->ok()) << result->error();
    // A row with another interface, or with none, has to set the name in its expect function,
    // because the expected value starts from this address.
    Params expected = base(c.kind, "10.0.0.5", norvoc::default_decoder_port(c.kind));
    if (c.expect) c.expect(expected);
    // The texts are compared as well because a mismatch then shows the fields by name. The
    // equality check below is still needed: the text masks the password, so two URLs that differ
    // only there would look alike.
    EXPECT_EQ(norvoc::debug_text(result->value()), norvoc::debug_text(expected));
    EXPECT_EQ(result->value(), expected);
  } else {
    ASSERT_FALSE(result->ok()) << norvoc::debug_text(result->value());
    EXPECT_EQ(result->error(), c.error);
  }
}

// A std::string and not a char pointer, so that rows can append a port with +.
const std::string kIp = "10.0.0.5";
constexpr const char* kOneOf = "one of `autoconnect flag` or `interface name` must be provided";
// Covers more than letters: a minus sign, as in -1, and a blank, as in " 5", count as invalid
// digits too.
constexpr const char* kDigit = "invalid digit found in string";
// For digits that are fine but exceed the type, such as 70000 for a 16-bit port.
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kEmpty = "cannot parse integer from empty string";

// Code 2 marks options refused as such, either conflicting pairs or flags of another decoder; bad
// values give an error text instead. The last seven rows each carry two faults and together fix
// the order of the checks: --de, websocket port, UDP port, presence of an interface, pool size,
// database timeout, decoder timeout, and last the port in the interface. The interface is thus
// checked in two steps, which is why a missing one is reported before a bad pool size but a bad
// port after a bad timeout.
INSTANTIATE_TEST_SUITE_P(
    Amb, ParamsTable,
    testing::Values(
        ParamsCase{"amb_plain", DecoderKind::amb, {kIp}},
        ParamsCase{"amb_no_arguments", DecoderKind::amb, {}, nullptr, kOneOf},
        ParamsCase{"amb_autoconnect_and_interface", DecoderKind::amb, {"-a", kIp}, nullptr, kOneOf},
        ParamsCase{"amb_autoconnect", DecoderKind::amb, {"--autoconnect"},
                   [](Params& p) { p.autoconnect = true; p.interface_name.clear(); }},
        ParamsCase{"amb_serial", DecoderKind::amb, {"COM3"},
                   [](Params& p) { p.interface_name = "COM3"; }},
        ParamsCase{"amb_port", DecoderKind::amb, {kIp + ":10001"},
                   [](Params& p) { p.decoder_port = 10001; }},
        ParamsCase{"amb_plus_port", DecoderKind::amb, {kIp + ":+10001"},
                   [](Params& p) { p.decoder_port = 10001; }},
        ParamsCase{"amb_empty_port", DecoderKind::amb, {kIp + ":"}, nullptr, "Port parsing error"},
        ParamsCase{"amb_port_too_large", DecoderKind::amb, {kIp + ":65536"}, nullptr,
                   "Port parsing error"},
        ParamsCase{"amb_ipv6", DecoderKind::amb, {"fe80::1"}, nullptr,
                   "Unable to parse interface fe80::1"},
        ParamsCase{"amb_empty_host", DecoderKind::amb, {":5403"}, nullptr,
                   "Missing host name in interface \":5403\""},
        ParamsCase{"amb_empty_interface", DecoderKind::amb, {""}, nullptr,
                   "Missing host name in interface \"\""},
        ParamsCase{"amb_everything", DecoderKind::amb,
                   {"-v", "-b", "mysql://u:p@h/db", "-w", "8080", "--udp_port", "+9000", "-y", "255",
                    "-c", "4294967295", "-m", "0", "-r", "-p", "-u", "--rr_file", "/tmp/rr.txt",
                    kIp + ":7000"},
                   [](Params& p) {
                     // Of several sources for the URL, --de wins over --db and --db over DB_URL,
                     // as the rows further down show. A --de that can't be decoded ends the run
                     // and doesn't fall back to --db.
                     p.db_url = "mysql://u:p@h/db";
                     p.websocket = norvoc::NorvoWebSocket{8080};
                     // Given as +9000: a leading plus is accepted for ports.
                     p.udp_broadcast = norvoc::UdpBroadcast{9000};
                     // The upper limit; 256 is refused in a row of its own.
                     p.db_connection_pool_size_max = 255;
                     // The largest 32-bit value passes unchanged.
                     p.db_connection_timeout_ms = 4294967295U;
                     // Zero is a valid timeout; the rows that fail have -1 or a letter.
                     p.timeout_ms = 0;
                     p.query_db_on_startup = true;
                     p.request_passings = true;
                     // -u sets this field alone: time_sync stays false, and giving -t as well is
                     // refused.
                     p.time_sync_utc = true;
                     p.rr_file = "/tmp/rr.txt";
                     p.decoder_port = 7000;
                   }},
        ParamsCase{"amb_timesync_local", DecoderKind::amb, {"-t", kIp},
                   [](Params& p) { p.time_sync = true; }},
        ParamsCase{"amb_both_timesyncs", DecoderKind::amb, {"-t", "-u", kIp}, nullptr, "", {}, 2},
        ParamsCase{"amb_verbose_quite", DecoderKind::amb, {"-v", "-q", kIp}, nullptr, "", {}, 2},
        ParamsCase{"amb_reset_is_rr_only", DecoderKind::amb, {"--reset_before_use", kIp}, nullptr,
                   "", {}, 2},
        ParamsCase{"amb_prochip_flag", DecoderKind::amb, {"--prochip_use_v1", kIp}, nullptr, "",
                   {}, 2},
        ParamsCase{"amb_help", DecoderKind::amb, {"--help"}, nullptr, "", {}, 0},
        ParamsCase{"amb_version", DecoderKind::amb, {"-V"}, nullptr, "", {}, 0},
        ParamsCase{"amb_db_from_env", DecoderKind::amb, {kIp},
                   [](Params& p) { p.db_url = "redis://h:6379/0"; }, "",
                   {{"DB_URL", "redis://h:6379/0"}}},
        ParamsCase{"amb_db_option_beats_env", DecoderKind::amb, {"--db", "redis://a", kIp},
                   [](Params& p) { p.db_url = "redis://a"; }, "", {{"DB_URL", "redis://b"}}},
        ParamsCase{"amb_de_beats_db", DecoderKind::amb,
                   {"--de", "bXlzcWw6Ly91OnBAaC9kYg==", "--db", "redis://a", kIp},
                   [](Params& p) { p.db_url = "mysql://u:p@h/db"; }},
        ParamsCase{"amb_de_empty", DecoderKind::amb, {"--de", "", kIp},
                   [](Params& p) { p.db_url = ""; }},
        ParamsCase{"amb_de_invalid_ends_run", DecoderKind::amb,
                   {"--de", "bXlzcWw6Ly91OnBAaC9kYg=", "--db", "redis://a", kIp}, nullptr,
                   "Invalid DBE url: --de must be the Base64 form of a database URL"},
        ParamsCase{"amb_websocket_letters", DecoderKind::amb, {"-w", "abc", kIp}, nullptr, kDigit},
        ParamsCase{"amb_websocket_too_large", DecoderKind::amb, {"-w", "70000", kIp}, nullptr,
                   kLarge},
        ParamsCase{"amb_websocket_negative", DecoderKind::amb, {"-w", "-1", kIp}, nullptr, kDigit},
        ParamsCase{"amb_udp_too_large", DecoderKind::amb, {"-e", "70000", kIp}, nullptr,
                   "Invalid UDP port number"},
        ParamsCase{"amb_pool_256", DecoderKind::amb, {"-y", "256", kIp}, nullptr,
                   "Invalid value for DB connection pool size"},
        ParamsCase{"amb_db_timeout_blank", DecoderKind::amb, {"-c", " 5", kIp}, nullptr, kDigit},
        ParamsCase{"amb_db_timeout_empty", DecoderKind::amb, {"-c", "", kIp}, nullptr, kEmpty},
        ParamsCase{"amb_timeout_negative", DecoderKind::amb, {"-m", "-1", kIp}, nullptr,
                   "Invalid value for Decoder connection timeout"},
        ParamsCase{"amb_bad_delay_is_no_delay", DecoderKind::amb, {"-s", "x", kIp}},
        // Several bad values: the first check in order wins.
        ParamsCase{"amb_websocket_before_udp", DecoderKind::amb, {"-w", "x", "-e", "x", kIp},
                   nullptr, kDigit},
        ParamsCase{"amb_udp_before_interface", DecoderKind::amb, {"-e", "x"}, nullptr,
                   "Invalid UDP port number"},
        ParamsCase{"amb_interface_before_pool", DecoderKind::amb, {"-y", "x"}, nullptr, kOneOf},
        ParamsCase{"amb_pool_before_db_timeout", DecoderKind::amb, {"-y", "x", "-c", "x", kIp},
                   nullptr, "Invalid value for DB connection pool size"},
        ParamsCase{"amb_db_timeout_before_timeout", DecoderKind::amb, {"-c", "x", "-m", "x", kIp},
                   nullptr, kDigit},
        ParamsCase{"amb_timeout_before_port", DecoderKind::amb, {"-m", "x", kIp + ":x"}, nullptr,
                   "Invalid value for Decoder connection timeout"},
        ParamsCase{"amb_de_before_websocket", DecoderKind::amb, {"--de", "!", "-w", "x", kIp},
                   nullptr, "Invalid DBE url: --de must be the Base64 form of a database URL"}),
    [](const auto& info) { return info.param.name; });

// Autoconnect, the decoder timeout, time sync and the RaceResult file, all accepted for AMB, stop
// the parser here with code 2. Each of the stopping rows also passes a good address, so only the
// flag can be the cause.
INSTANTIATE_TEST_SUITE_P(
    ProChip, ParamsTable,
    testing::Values(
        ParamsCase{"prochip_plain", DecoderKind::prochip, {kIp}},
        ParamsCase{"prochip_listen_port", DecoderKind::prochip, {"0.0.0.0:4000"},
                   [](Params& p) { p.interface_name = "0.0.0.0"; p.decoder_port = 4000; }},
        ParamsCase{"prochip_v1", DecoderKind::prochip, {"--prochip_use_v1", kIp},
                   [](Params& p) { p.prochip_use_v1 = true; }},
        ParamsCase{"prochip_needs_interface", DecoderKind::prochip, {}, nullptr, kOneOf},
        ParamsCase{"prochip_no_autoconnect", DecoderKind::prochip, {"-a", kIp}, nullptr, "", {}, 2},
        ParamsCase{"prochip_no_timeout", DecoderKind::prochip, {"-m", "5", kIp}, nullptr, "", {}, 2},
        ParamsCase{"prochip_no_timesync", DecoderKind::prochip, {"-t", kIp}, nullptr, "", {}, 2},
        ParamsCase{"prochip_no_rr_file", DecoderKind::prochip, {"--rr_file", "x", kIp}, nullptr,
                   "", {}, 2},
        ParamsCase{"prochip_no_reset", DecoderKind::prochip, {"--reset_before_use", kIp}, nullptr,
                   "", {}, 2}),
    [](const auto& info) { return info.param.name; });

// Here --reset_before_use is accepted. A device path stays whole as the interface name and leaves
// the port at its default, and an option may follow the interface, as -t does in the port row.
INSTANTIATE_TEST_SUITE_P(
    RaceResult, ParamsTable,
    testing::Values(
        ParamsCase{"rr_plain", DecoderKind::rr, {kIp}},
        ParamsCase{"rr_reset_usb_box", DecoderKind::rr, {"--reset_before_use", "/dev/ttyUSB0"},
                   [](Params& p) { p.reset_before_use = true; p.interface_name = "/dev/ttyUSB0"; }},
        ParamsCase{"rr_autoconnect", DecoderKind::rr, {"-a"},
                   [](Params& p) { p.autoconnect = true; p.interface_name.clear(); }},
        ParamsCase{"rr_port", DecoderKind::rr, {kIp + ":3602", "-t"},
                   [](Params& p) { p.decoder_port = 3602; p.time_sync = true; }},
        ParamsCase{"rr_prochip_flag", DecoderKind::rr, {"--prochip_use_v1", kIp}, nullptr, "", {}, 2}),
    [](const auto& info) { return info.param.name; });

// One colon separates host and port, so timing.local:9000 gives the name and 9000. With two
// colons, as in a:1:2, the whole text is refused.
INSTANTIATE_TEST_SUITE_P(
    Vostok, ParamsTable,
    testing::Values(
        ParamsCase{"vostok_plain", DecoderKind::vostok, {kIp}},
        ParamsCase{"vostok_port", DecoderKind::vostok, {"timing.local:9000"},
                   [](Params& p) { p.interface_name = "timing.local"; p.decoder_port = 9000; }},
        ParamsCase{"vostok_reset_is_rr_only", DecoderKind::vostok, {"--reset_before_use", kIp},
                   nullptr, "", {}, 2},
        ParamsCase{"vostok_three_parts", DecoderKind::vostok, {"a:1:2"}, nullptr,
                   "Unable to parse interface a:1:2"}),
    [](const auto& info) { return info.param.name; });

// The tables take the default port from the function itself and would follow a wrong value, so the
// numbers are fixed here.
TEST(ParseParams, DefaultPorts) {
  EXPECT_EQ(norvoc::default_decoder_port(DecoderKind::prochip), 3097);
  EXPECT_EQ(norvoc::default_decoder_port(DecoderKind::amb), 5403);
  EXPECT_EQ(norvoc::default_decoder_port(DecoderKind::rr), 3601);
  EXPECT_EQ(norvoc::default_decoder_port(DecoderKind::vostok), 8899);
  EXPECT_EQ(norvoc::default_decoder_port(DecoderKind::x2), 0);
}

TEST(ParseParams, SideEffectsInOrder) {
  logs::Capture cap("debug");
  const ParseRun r = parse(DecoderKind::rr, {"-v", "-s", "2", "--db", "mysql://u:pw@h/db", kIp});
  ASSERT_TRUE(std::get<common::Result<Params>>(r.outcome).ok());
  EXPECT_EQ(r.calls.logger, std::make_pair(true, false));
  // The delay reaches the hook once, with the number as given.
  EXPECT_EQ(r.calls.sleeps, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(cap.contains("Startup delay 2", "norvoc::params"));
  EXPECT_TRUE(cap.contains("autoconnect false", "norvoc::params"));
  ASSERT_EQ(r.calls.telemetry.size(), 1U);
  // The last text is only the scheme of the database URL; the user, password and host don't go
  // along.
  EXPECT_EQ(r.calls.telemetry[0],
            (std::vector<std::string>{common::version_text(), "norvoc-amb", "rr", "mysql"}));
}

TEST(ParseParams, TelemetryStartsBeforeTheAddressCheckAndCanBeSkipped) {
  // The port is parsed after telemetry has started, so a run that fails on it is still reported
  // once.
  const ParseRun bad = parse(DecoderKind::amb, {"10.0.0.5:x"});
  EXPECT_EQ(std::get<common::Result<Params>>(bad.outcome).error(), "Port parsing error");
  ASSERT_EQ(bad.calls.telemetry.size(), 1U);
  EXPECT_EQ(bad.calls.telemetry[0][3], "");  // no database: empty db_type

  const ParseRun skipped = parse(DecoderKind::amb, {"--skip_telemetry_upload", kIp});
  EXPECT_TRUE(skipped.calls.telemetry.empty());
  // The pool size is checked earlier than that. Together with the bad port above, this places the
  // start of telemetry between the two checks.
  const ParseRun early = parse(DecoderKind::amb, {"-y", "x", kIp});
  EXPECT_TRUE(early.calls.telemetry.empty());  // an earlier check ended the run first
}

TEST(ParseParams, NoDelayWithoutARecord) {
  // Captures from debug level up, so that a missing record means it wasn't written and not that
  // the level held it back.
  logs::Capture cap("debug");
  const ParseRun r = parse(DecoderKind::amb, {"-s", "x", kIp});
  EXPECT_TRUE(r.calls.sleeps.empty());
  EXPECT_FALSE(cap.contains("Startup delay"));
}

TEST(ParseParams, HelpShowsTheCommandAndNoHiddenOption) {
  const ParseRun r = parse(DecoderKind::rr, {"--help"});
  const auto& stop = std::get<norvoc::ParseStop>(r.outcome);
  EXPECT_EQ(stop.exit_code, 0);
  // The start and the rest of the title line are checked apart, which leaves the text inside the
  // parentheses open.
  EXPECT_EQ(stop.out.rfind("Norvo Converter (", 0), 0U);
  EXPECT_NE(stop.out.find(") " + common::version_text() + " Author: "), std::string::npos);
  EXPECT_NE(stop.out.find("\nDecodes timing line passings from decoders\n\nUsage: norvoc_test "),
            std::string::npos)
      << stop.out;
  EXPECT_NE(stop.out.find("--reset_before_use"), std::string::npos);
  EXPECT_NE(stop.out.find("-m <timeout_ms>"), std::string::npos);
  EXPECT_NE(stop.out.find("-r, --requery_db"), std::string::npos);
  // Left out of the help but still accepted: the amb_everything row passes --udp_port.
  EXPECT_EQ(stop.out.find("--udp_port"), std::string::npos);
  // For this decoder kind the flag doesn't exist at all; its table expects a stop with code 2.
  EXPECT_EQ(stop.out.find("--prochip_use_v1"), std::string::npos);
  // The RaceResult flag comes first, then the shared options, then the converter's own.
  EXPECT_LT(stop.out.find("--reset_before_use"), stop.out.find("--verbose"));
  // Needs the earlier check that -m is there: find returns npos, the largest value, for a missing
  // text, and the comparison would then hold by itself.
  EXPECT_LT(stop.out.find("--skip_telemetry_upload"), stop.out.find("-m <timeout_ms>"));
}

TEST(ParamsDebug, MasksThePasswordAndEscapesTexts) {
  Params p;
  // Only the password is replaced, by four stars; user, host, port and database name stay
  // readable.
  p.db_url = "mysql://user:secret@db:3306/timing";
  p.websocket = norvoc::NorvoWebSocket{8080};
  // A quote and a backslash inside the name each get a backslash in front, and the tab in rr_file
  // below prints as \t, so the quoted text stays on one line with a clear end.
  p.interface_name = "a\"b\\c";
  p.decoder_port = 5403;
  p.timeout_ms = 3000;
  p.rr_file = "C:\\rr\tfile";
  // Compares the complete text, so a new field or another field order has to be entered here too.
  // Optional fields print as Some(...) or None.
  EXPECT_EQ(norvoc::debug_text(p),
            "Params { autoconnect: false, db_url: Some(\"mysql://user:****@db:3306/timing\"), "
            "websocket: Some(NorvoWebSocket { port: 8080 }), udp_broadcast: None, "
            "interface_name: \"a\\\"b\\\\c\", decoder_port: 5403, timeout_ms: 3000, "
            "query_db_on_startup: false, request_passings: false, time_sync_utc: false, "
            "time_sync: false, db_connection_pool_size_max: 10, db_connection_timeout_ms: 1000, "
            "prochip_use_v1: false, reset_before_use: false, rr_file: Some(\"C:\\\\rr\\tfile\") }");
  EXPECT_EQ(norvoc::debug_text(norvoc::UdpBroadcast{9000}), "UdpBroadcast { port: 9000 }");
}

}  // namespace

#pragma GCC diagnostic pop
