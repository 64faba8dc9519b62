#include "mylapsx2/params.hpp"

#include <gtest/gtest.h>

#include <map>

#include "logs/log.hpp"

namespace mylapsx2 {
namespace {

struct ParseRun {
  X2ParseOutcome outcome{norvoc::ParseStop{}};
  std::optional<std::pair<bool, bool>> logger;
  std::vector<std::uint32_t> sleeps;
  std::vector<std::vector<std::string>> telemetry;
  // When the credentials were tested, relative to the sleeps: sleeps seen by then.
};

ParseRun parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  ParseRun run;
  norvoc::ParseHooks hooks;
  hooks.init_logger = [&](bool v, bool q) { run.logger = std::make_pair(v, q); };
  hooks.sleep = [&](std::uint32_t s) { run.sleeps.push_back(s); };
  hooks.start_telemetry = [&](std::string a, std::string b, std::string c, std::string d) {
    run.telemetry.push_back({a, b, c, d});
  };
  hooks.env = [env](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  args.insert(args.begin(), "norvoc_x2");
  run.outcome = x2_params_args(args, hooks);
  return run;
}

const common::Result<X2Params>& result(const ParseRun& run) {
  return std::get<common::Result<X2Params>>(run.outcome);
}

TEST(X2Params, PlainRun) {
  const auto run = parse({"x2.local", "timer", "pw", "-p", "-t", "--skip_telemetry_upload"});
  const auto& r = result(run);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->hostname, "x2.local");
  EXPECT_EQ(r->username, "timer");
  EXPECT_EQ(r->password, "pw");
  EXPECT_FALSE(r->db_url.has_value());
  EXPECT_EQ(r->log_passing_history_mins, 0u);
  EXPECT_FALSE(r->websocket_port.has_value());
  EXPECT_EQ(r->db_connection_timeout_ms, 1000u);
  EXPECT_EQ(r->db_connection_pool_size_max, 10);
  EXPECT_FALSE(r->mock_mode);
  EXPECT_TRUE(r->log_passings);
  EXPECT_TRUE(r->log_passing_triggers);
  EXPECT_TRUE(run.telemetry.empty());
  EXPECT_EQ(run.logger, std::make_pair(false, false));
}

TEST(X2Params, Values) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> error;  // nullopt: accepted
  } cases[] = {
      {{"-x", "+15"}, std::nullopt},
      {{"-x", "-1"}, "Invalid value for log_passing_history_mins"},
      {{"-x", "1.5"}, "Invalid value for log_passing_history_mins"},
      {{"-x", "18446744073709551616"}, "Invalid value for log_passing_history_mins"},
      {{"-w", "65535"}, std::nullopt},
      {{"-w", "65536"}, "Invalid Websocket port number"},
      {{"-w", ""}, "Invalid Websocket port number"},
      {{"-y", "255"}, std::nullopt},
      {{"-y", "0"}, std::nullopt},
      {{"-y", "256"}, "Invalid value for DB connection pool size"},
      {{"-c", "4294967295"}, std::nullopt},
      {{"-c", "4294967296"}, "Invalid value for DB connection timeout size"},
      {{"-e", "9000"}, std::nullopt},  // accepted, no UDP output
      {{"-s", "abc"}, std::nullopt},   // not a number: no delay
  };
  for (const auto& c : cases) {
    auto args = std::vector<std::string>{"h", "u", "p", "--skip_telemetry_upload"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = parse(args);
    const auto& r = result(run);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.args[1];
      EXPECT_EQ(r.error(), *c.error) << c.args[1];
    } else {
      EXPECT_TRUE(r.ok()) << c.args[1] << ": " << r.error();
    }
  }
  EXPECT_EQ(result(parse({"h", "u", "p", "-x", "+15"}))->log_passing_history_mins, 15u);
  EXPECT_EQ(result(parse({"h", "u", "p", "-w", "65535"}))->websocket_port, 65535);
  EXPECT_EQ(result(parse({"h", "u", "p", "-y", "0"}))->db_connection_pool_size_max, 0);
  EXPECT_TRUE(result(parse({"h", "u", "p", "-m"}))->mock_mode);
  EXPECT_TRUE(parse({"h", "u", "p", "-s", "abc"}).sleeps.empty());
}

TEST(X2Params, CredentialsAreTestedInOrderAfterTheDelay) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"", "u", "p"}, "MyLaps X2 server name missing"},
      {{"", "", "p"}, "MyLaps X2 server name missing"},
      {{"h", "", "p"}, "MyLaps X2 username missing"},
      {{"h", "u", ""}, "MyLaps X2 password missing"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"-s", "2", "-w", "bad"});
    logs::Capture log;
    const auto run = parse(args);
    EXPECT_EQ(result(run).error(), c.error);
    EXPECT_EQ(run.sleeps, std::vector<std::uint32_t>{2});
    EXPECT_TRUE(log.contains("Startup delay 2", "mylaps_x2::params"));
  }
}

TEST(X2Params, UsageErrorsHelpAndVersionStopTheProgram) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"h", "u"}, 2},
      {{"h", "u", "p", "--nope"}, 2},
      {{"h", "u", "p", "-v", "-q"}, 2},
      {{"--help"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    const auto run = parse(c.args);
    const auto* stop = std::get_if<norvoc::ParseStop>(&run.outcome);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->exit_code, c.exit_code);
  }
  const auto help = std::get<norvoc::ParseStop>(parse({"--help"}).outcome).out;
  EXPECT_NE(help.find("MyLaps X2 server hostname or ip address"), std::string::npos) << help;
  EXPECT_NE(help.find("Requesting passings from history [mins]"), std::string::npos) << help;
  EXPECT_EQ(help.find("mock"), std::string::npos) << help;
}

TEST(X2Params, DatabaseUrlAndTelemetry) {
  {
    logs::Capture log;
    const auto run = parse({"h", "u", "p", "-b", "mysql://user:dbsecret@db.local/norvoc"});
    EXPECT_EQ(result(run)->db_url, "mysql://user:dbsecret@db.local/norvoc");
    EXPECT_TRUE(log.contains(R"(Database Some("mysql://user:****@db.local/norvoc"))", "mylaps_x2::params"));
    EXPECT_FALSE(log.contains("dbsecret"));
    ASSERT_EQ(run.telemetry.size(), 1u);
    EXPECT_EQ(run.telemetry[0][1], "norvoc-x2");
    EXPECT_EQ(run.telemetry[0][2], "x2");
    EXPECT_EQ(run.telemetry[0][3], "mysql");
  }
  {
    logs::Capture log;
    const auto run = parse({"h", "u", "p"});
    EXPECT_TRUE(log.contains("Database None", "mylaps_x2::params"));
    EXPECT_EQ(run.telemetry.at(0)[3], "");
  }
  // --de wins over --db; the Base64 of "redis://localhost".
  EXPECT_EQ(result(parse({"h", "u", "p", "--de", "cmVkaXM6Ly9sb2NhbGhvc3Q=", "-b", "mysql://x"}))->db_url,
            "redis://localhost");
  EXPECT_EQ(parse({"h", "u", "p", "-b", "redis://localhost"}).telemetry.at(0)[3], "redis");
  // A --de that does not decode ends the run rather than running without the database.
  EXPECT_FALSE(result(parse({"h", "u", "p", "--de", "not base64!", "-b", "mysql://x"})).ok());
  // DB_URL from the environment.
  EXPECT_EQ(result(parse({"h", "u", "p"}, {{"DB_URL", "redis://env"}}))->db_url, "redis://env");
}

}  // namespace
}  // namespace mylapsx2
