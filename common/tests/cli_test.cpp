/*
 * Runs the command-line parser on made-up argument lists and looks at the Outcome it returns: an
 * exit code, the text for standard output, the text for standard error, and the matches if parsing
 * succeeded. The environment is passed in as a lookup function, so the tests don't depend on the
 * variables of the process. Most cases use one command made of the common options plus an optional
 * positional argument. The rest pin down the help and version texts, required arguments, and the
 * ids and order of the common options.
 */
#include "common/cli.hpp"
#include "common/common_args.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

// Table rows leave trailing members at their defaults (in this file only: popped at its end).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using common::cli::CommandDef;
using common::cli::Outcome;

// Builds the definition that most tests parse against. The name, version, author and about texts
// appear word for word in the expected help output, so changing them here means changing them
// there.
CommandDef test_command() {
  CommandDef c;
  c.name = "Test Command (https://x.example)";
  c.version = "1.2.3/abc";
  c.author = "Author: someone";
  c.about = "Does things";
  c.options = common::add_common_args();
  c.options.push_back(common::cli::positional("INTERFACE", "Where to connect"));
  return c;
}

// Without a value the map stays empty, which stands for an unset variable and not for one set to
// empty text.
std::map<std::string, std::string> env_of(std::optional<std::string> db_url) {
  std::map<std::string, std::string> env;
  if (db_url) env["DB_URL"] = *db_url;
  return env;
}

// Callers give only the arguments; the program path is put in front here. Its directory part must
// not show up later, as the usage line is expected to say just "prog".
Outcome run(std::vector<std::string> args, std::optional<std::string> db_env = std::nullopt) {
  args.insert(args.begin(), "/usr/bin/prog");
  const auto env = env_of(std::move(db_env));
  return common::cli::parse_command(
      test_command(), args, [&env](const std::string& name) -> std::optional<std::string> {
        if (auto it = env.find(name); it != env.end()) return it->second;
        return std::nullopt;
      });
}

// One row of the table below. The name becomes part of the test's name, where GoogleTest accepts
// only letters, digits and underscores.
struct ArgvCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> db_env;
  int exit_code;                                     // 0 with matches, 0 help/version, 2 usage
  std::map<std::string, std::string> values;         // expected values (given or defaults)
  std::vector<std::string> flags;                    // flags expected set
  std::vector<std::string> absent;                   // ids expected without value
  const char* err_contains = "";
};

class ArgvTable : public testing::TestWithParam<ArgvCase> {};

TEST_P(ArgvTable, ParsesOrStops) {
  const auto& c = GetParam();
  const Outcome o = run(c.args, c.db_env);
  EXPECT_EQ(o.exit_code, c.exit_code);
  // A usage error must give no matches and leave standard output empty, with both the reason and
  // the usage line on standard error.
  if (c.exit_code == 2) {
    EXPECT_FALSE(o.matches);
    EXPECT_TRUE(o.out.empty());
    // Rows that give no text leave err_contains empty; an empty text is found in any string, so
    // for them only the usage line matters.
    EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage: prog [OPTIONS] [INTERFACE]"), std::string::npos) << o.err;
    return;
  }
  ASSERT_TRUE(o.matches) << o.err;
  EXPECT_TRUE(o.err.empty());
  for (const auto& [id, v] : c.values) EXPECT_EQ(o.matches->value(id), v) << id;
  for (const auto& id : c.flags) EXPECT_TRUE(o.matches->flag(id)) << id;
  for (const auto& id : c.absent) EXPECT_EQ(o.matches->value(id), std::nullopt) << id;
  // Looks at all three flags in each successful row, so a flag that gets set without being listed
  // fails the test as well.
  for (const char* f : {"verbose", "quite", "skip_telemetry_upload"}) {
    const bool expected = std::find(c.flags.begin(), c.flags.end(), f) != c.flags.end();
    EXPECT_EQ(o.matches->flag(f), expected) << f;
  }
}

// Besides plain parsing, the rows fix some less obvious rules. Flags can exclude each other, even
// when joined as in -vq. DB_URL fills in for db only when the command line gives none. Values are
// kept as text without a check, so "abc" passes as a port, and -1 after -y is a value and not an
// option. An id can differ from the long name: --udp_port fills udp_broadcast_port. Giving an
// option twice is an error.
INSTANTIATE_TEST_SUITE_P(
    Args, ArgvTable,
    testing::Values(
        ArgvCase{"defaults", {}, std::nullopt, 0,
                 {{"db_connection_pool_size_max", "10"}, {"db_connection_timeout_ms", "1000"},
                  {"startup_delay_secs", "0"}},
                 {}, {"db", "de", "websocket_port", "udp_broadcast_port", "INTERFACE"}},
        ArgvCase{"verbose_short", {"-v"}, std::nullopt, 0, {}, {"verbose"}},
        ArgvCase{"quite_long", {"--quite"}, std::nullopt, 0, {}, {"quite"}},
        ArgvCase{"verbose_and_quite", {"-v", "-q"}, std::nullopt, 2, {}, {}, {}, "excludes"},
        ArgvCase{"verbose_and_quite_joined", {"-vq"}, std::nullopt, 2, {}, {}, {}, "excludes"},
        ArgvCase{"flag_with_value", {"--verbose=false"}, std::nullopt, 2},
        ArgvCase{"db_long", {"--db", "mysql://u:p@h/d"}, std::nullopt, 0,
                 {{"db", "mysql://u:p@h/d"}}},
        ArgvCase{"db_short_equals", {"-b", "redis://h"}, std::nullopt, 0, {{"db", "redis://h"}}},
        ArgvCase{"db_from_env", {}, "mongodb://h/x", 0, {{"db", "mongodb://h/x"}}},
        ArgvCase{"db_command_line_wins", {"--db=redis://a"}, "redis://b", 0, {{"db", "redis://a"}}},
        ArgvCase{"hidden_options_accepted",
                 {"--udp_port", "7000", "--de", "eA==", "--startup_delay_secs", "3"}, std::nullopt,
                 0, {{"udp_broadcast_port", "7000"}, {"de", "eA=="}, {"startup_delay_secs", "3"}}},
        ArgvCase{"short_forms", {"-w", "8080", "-e", "9", "-y", "255", "-c", "50", "-s", "1"},
                 std::nullopt, 0,
                 {{"websocket_port", "8080"}, {"udp_broadcast_port", "9"},
                  {"db_connection_pool_size_max", "255"}, {"db_connection_timeout_ms", "50"},
                  {"startup_delay_secs", "1"}}},
        ArgvCase{"values_are_texts", {"-w", "abc", "-y", "-1"}, std::nullopt, 0,
                 {{"websocket_port", "abc"}, {"db_connection_pool_size_max", "-1"}}},
        ArgvCase{"pool_has_no_long_form", {"--db_connection_pool_size_max", "5"}, std::nullopt, 2},
        ArgvCase{"timeout_has_no_long_form", {"--db_connection_timeout_ms", "5"}, std::nullopt, 2},
        ArgvCase{"skip_telemetry", {"--skip_telemetry_upload"}, std::nullopt, 0, {},
                 {"skip_telemetry_upload"}},
        ArgvCase{"positional", {"10.0.0.5:5403", "-v"}, std::nullopt, 0,
                 {{"INTERFACE", "10.0.0.5:5403"}}, {"verbose"}},
        ArgvCase{"second_positional", {"a", "b"}, std::nullopt, 2, {}, {}, {},
                 "error: The following argument was not expected: b\n"},
        ArgvCase{"extras_in_the_order_given", {"a", "b", "c", "d"}, std::nullopt, 2, {}, {}, {},
                 "error: The following arguments were not expected: b c d\n"},
        ArgvCase{"unknown_option", {"--frobnicate"}, std::nullopt, 2, {}, {}, {}, "--frobnicate"},
        ArgvCase{"missing_value", {"--websocket"}, std::nullopt, 2, {}, {}, {}, "websocket"},
        ArgvCase{"option_twice", {"-w", "1", "-w", "2"}, std::nullopt, 2}),
    [](const auto& info) { return info.param.name; });

TEST(Cli, HelpGoesToStandardOutputWithExitZero) {
  for (const char* h : {"-h", "--help"}) {
    const Outcome o = run({h});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_FALSE(o.matches);
    EXPECT_TRUE(o.err.empty());
    // rfind with position 0 can match only at the very start, so this checks that the help begins
    // with the header and does not merely contain it.
    EXPECT_EQ(o.out.rfind("Test Command (https://x.example) 1.2.3/abc Author: someone\n"
                          "Does things\n\nUsage: prog [OPTIONS] [INTERFACE]\n\n",
                          0),
              0U)
        << o.out;
  }
}

TEST(Cli, HelpListsVisibleOptionsOnly) {
  // DB_URL is set here on purpose: the help may name the variable but must not print its value,
  // which could hold a password.
  const std::string help = run({"--help"}, "mysql://u:secret@h/db").out;
  for (const char* shown : {"-v, --verbose", "-q, --quite", "-b, --db <db>", "[env: DB_URL]",
                            "-w, --websocket <websocket_port>",
                            "-y <db_connection_pool_size_max>", "[default: 10]",
                            "-c <db_connection_timeout_ms>", "--skip_telemetry_upload",
                            "[INTERFACE]", "Where to connect", "-h, --help", "-V, --version"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
  }
  // Hidden options are still accepted when parsing, as the table above shows; they are only left
  // out of the help.
  for (const char* hidden : {"--de", "--udp_port", "--startup_delay_secs", "secret"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden << "\n" << help;
  }
  // Listed in the order the options were defined.
  EXPECT_LT(help.find("--verbose"), help.find("--quite"));
  // If the left text were missing, find would give npos, the largest value, and the comparison
  // would fail.
  EXPECT_LT(help.find("--quite"), help.find("--db"));
  EXPECT_LT(help.find("--websocket"), help.find("-y "));
  EXPECT_LT(help.find("-c "), help.find("--skip_telemetry_upload"));
}

TEST(Cli, VersionGoesToStandardOutputWithExitZero) {
  for (const char* v : {"-V", "--version"}) {
    const Outcome o = run({v});
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_FALSE(o.matches);
    EXPECT_EQ(o.out, "1.2.3/abc\n");
  }
  // The version alone is the default; with this setting the name comes before it, but the author
  // and the about text still stay out.
  CommandDef named = test_command();
  named.version_shows_name = true;
  const Outcome o = common::cli::parse_command(named, {"prog", "-V"}, [](const std::string&) {
    return std::optional<std::string>();
  });
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "Test Command (https://x.example) 1.2.3/abc\n");
}

TEST(Cli, RequiredPositionalArguments) {
  CommandDef c;
  c.name = "t";
  c.options.push_back(common::cli::positional("HOST", "host").require());
  c.options.push_back(common::cli::positional("USER", "user").require());
  // The single argument fills HOST, the first positional defined, so the error has to name USER.
  const auto missing = common::cli::parse_command(c, {"prog", "h"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_FALSE(missing.matches);
  EXPECT_NE(missing.err.find("USER"), std::string::npos) << missing.err;
  // Required positionals appear in angle brackets, while the optional INTERFACE of the other
  // command is in square ones.
  EXPECT_NE(missing.err.find("Usage: prog [OPTIONS] <HOST> <USER>"), std::string::npos) << missing.err;
  const auto given = common::cli::parse_command(c, {"prog", "h", "u"});
  ASSERT_TRUE(given.matches);
  EXPECT_EQ(given.matches->value("HOST"), "h");
  EXPECT_EQ(given.matches->value("USER"), "u");
  // Empty texts count as given.
  EXPECT_TRUE(common::cli::parse_command(c, {"prog", "", ""}).matches);
}

TEST(CommonArgs, TenOptionsInOrder) {
  std::vector<std::string> ids;
  for (const auto& o : common::add_common_args()) ids.push_back(o.id);
  // The order matters as well as the ids, because the help lists options in the order they are
  // defined.
  EXPECT_EQ(ids, (std::vector<std::string>{"verbose", "quite", "db", "de", "websocket_port",
                                           "udp_broadcast_port", "db_connection_pool_size_max",
                                           "db_connection_timeout_ms", "startup_delay_secs",
                                           "skip_telemetry_upload"}));
  // The option is also available by itself, for commands that don't take the whole common set.
  const auto skip = common::add_skip_telemetry_arg();
  EXPECT_EQ(skip.long_name, "skip_telemetry_upload");
  EXPECT_TRUE(skip.flag);
  EXPECT_EQ(skip.help, "skips NORVOC runtime telemetry upload to cloud");
}

TEST(CommonArgs, VersionTextIsVersionAndFortyHexDigits) {
  const std::string v = common::version_text();
  // regex_match has to cover the whole text, so extra characters before or after fail. The version
  // number is written into the pattern and has to be changed here with each new version.
  EXPECT_TRUE(std::regex_match(v, std::regex("7\\.5\\.0/[0-9a-f]{40}"))) << v;
  // A second call must give the same text, so nothing in it may vary from call to call.
  EXPECT_EQ(v, common::version_text());
}

}  // namespace

#pragma GCC diagnostic pop
