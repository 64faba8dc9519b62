/*
 * Checks how command line words become simulator settings. Small parsers for ranges and addresses
 * are tested alone; the rest goes through check(), which runs the argument parser and then the
 * value checks, as a start of the program would. An outcome holds parameters, an error text or an
 * exit code, and the tests look at which one is set. The telemetry callback only records the type
 * it was given, which shows whether and when in the order of checks it was called.
 */
#include "sim/params.hpp"

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "sim/cli.hpp"

namespace {

using sim::Range;

TEST(SimParams, ParseRange) {
  struct Row {
    const char* text;
    std::optional<Range> range;
    const char* error;
  };
  // A single number stands for a range of one, but a written range must rise, so "5" is accepted
  // and "5-5" is not. The error for a falling range shows the parsed numbers: "+03-+2" is reported
  // as 3-2. "-5" splits into an empty minimum and 5, hence the minimum error. 18446744073709551616
  // is 2^64, one more than fits.
  const std::vector<Row> rows = {
      {"1-3000", Range{1, 3000}, ""},
      {"5", Range{5, 5}, ""},
      {"+1-+3", Range{1, 3}, ""},
      {"0-18446744073709551615", Range{0, UINT64_MAX}, ""},
      {"18446744073709551615", Range{UINT64_MAX, UINT64_MAX}, ""},
      {"5-5", std::nullopt, "invalid range 5-5"},
      {"3000-1", std::nullopt, "invalid range 3000-1"},
      {"+03-+2", std::nullopt, "invalid range 3-2"},
      {"1-2-3", std::nullopt, "Invalid value 1-2-3"},
      {"", std::nullopt, "Invalid value "},
      {"-5", std::nullopt, "min error parse"},
      {"a-9", std::nullopt, "min error parse"},
      {" 1-9", std::nullopt, "min error parse"},
      {"5-", std::nullopt, "max error parse"},
      {"1-18446744073709551616", std::nullopt, "max error parse"},
      {"18446744073709551616", std::nullopt, "Invalid value 18446744073709551616"},
      {"x", std::nullopt, "Invalid value x"},
  };
  for (const auto& row : rows) {
    const auto r = sim::parse_range(row.text);
    if (row.range) {
      ASSERT_TRUE(r.ok()) << row.text << ": " << r.error();
      EXPECT_EQ(*r, *row.range) << row.text;
    } else {
      ASSERT_FALSE(r.ok()) << row.text;
      EXPECT_EQ(r.error(), row.error) << row.text;
    }
  }
}

// Four plain decimal parts are required: leading zeros, signs, spaces, empty parts and host names
// all give no address.
TEST(SimParams, ParseIpv4) {
  EXPECT_EQ(sim::parse_ipv4("192.168.1.10"), (std::array<std::uint8_t, 4>{192, 168, 1, 10}));
  EXPECT_EQ(sim::parse_ipv4("0.0.0.0"), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  for (const char* bad : {"192.168.1", "192.168.001.10", "localhost", "256.1.1.1", "1.2.3.4.",
                          " 1.2.3.4", "1.2.3.4 ", "1..3.4", "", "1.2.3.+4"}) {
    EXPECT_FALSE(sim::parse_ipv4(bad)) << bad;
  }
}

// Runs both stages on the given words. If the parser ends the run itself, as for help or a usage
// error, only its exit code is passed on and the value checks are skipped.
sim::ParamsOutcome check(std::vector<std::string> argv_tail, std::string* telemetry = nullptr) {
  std::vector<std::string> words = {"norvoc_sim"};
  words.insert(words.end(), argv_tail.begin(), argv_tail.end());
  std::vector<const char*> argv;
  // The pointers refer to the strings in words, so that vector must not change once they are
  // taken.
  for (auto& w : words) argv.push_back(w.c_str());
  auto parsed = sim::parse_sim_args(static_cast<int>(argv.size()), argv.data());
  if (!parsed.args) {
    sim::ParamsOutcome o;
    o.exit_code = parsed.exit_code;
    return o;
  }
  return sim::check_sim_args(*parsed.args, [&](std::string_view t) {
    if (telemetry) *telemetry = std::string(t);
  });
}

TEST(SimParams, Defaults) {
  logs::Capture cap("info");
  std::string telemetry;
  auto o = check({}, &telemetry);
  ASSERT_TRUE(o.params);
  const auto& p = *o.params;
  EXPECT_EQ(p.decoder_type, sim::SimDecoderType::AMB);
  EXPECT_EQ(p.tcp_port, 5403);
  EXPECT_EQ(p.decoder_id, "0A87E5");
  EXPECT_EQ(p.passing_numbers, (Range{1, 3000}));
  EXPECT_EQ(p.delay_range, (Range{1000, 3000}));
  EXPECT_EQ(p.hits, 100);
  EXPECT_EQ(p.strength, 300);
  EXPECT_EQ(p.startup_delay_secs, 0);
  EXPECT_EQ(p.shutdown_delay_secs, 0);
  EXPECT_EQ(p.transponders, (std::vector<std::uint32_t>{123456, 87654321}));
  EXPECT_FALSE(p.tran_codes);
  EXPECT_FALSE(p.my_ip);
  // The callback gets the type in lower case, while the log record shows it as AMB.
  EXPECT_EQ(telemetry, "amb");
  EXPECT_TRUE(cap.contains("Starting for decoder type: AMB ", "norvoc_sim::params"));
}

TEST(SimParams, ValuesAndErrors) {
  struct Row {
    std::vector<std::string> args;
    const char* error;  // "" for success
  };
  // The decoder id is limited by value, not length: 000000001 passes with nine digits, but hex
  // 100000000 is 2^32 and one too many. List items aren't trimmed, so the space in "12345, 23456"
  // makes the second number invalid.
  const std::vector<Row> rows = {
      {{"--hits", "65535"}, ""},
      {{"--hits", "65536"}, "Invalid value of hits"},
      {{"--hits=-1"}, "Invalid value of hits"},
      {{"--hits", ""}, "Invalid value of hits"},
      {{"-s", "x"}, "Invalid value of strength"},
      {{"-x", "70000"}, "Invalid value of startup delay"},
      {{"-y", "1.5"}, "Invalid value of shutdown delay"},
      {{"--decoder-id", "0a87e5"}, ""},
      {{"--decoder-id", "000000001"}, ""},
      {{"--decoder-id", "100000000"}, "Invalid value of decoder id"},
      {{"--decoder-id", "0G"}, "Invalid value of decoder id"},
      {{"-t", "12345, 23456"}, "Invalid transponder number"},
      {{"-t", "1,,2"}, "Invalid transponder number"},
      {{"-t", "4294967296"}, "Invalid transponder number"},
      {{"-t", "-1"}, "Invalid transponder number"},
      {{"-n", "3000-1"}, "invalid range 3000-1"},
      {{"--passing-numbers=-5"}, "min error parse"},
      {{"-d", "1500"}, ""},
      {{"-m", "192.168.1.10"}, ""},
      {{"-m", "192.168.001.10"}, "Invalid ip address"},
      {{"-m", "host.example"}, "Invalid ip address"},
      // The first failing check wins.
      {{"--hits", "x", "nonsense"}, "Invalid value of hits"},
      {{"-n", "x", "--hits", "x"}, "Invalid value x"},
  };
  for (const auto& row : rows) {
    auto o = check(row.args);
    std::string joined;
    for (auto& a : row.args) joined += a + " ";
    // A bad value must come back as an error text, never as an exit code.
    EXPECT_FALSE(o.exit_code) << joined;
    if (*row.error) {
      EXPECT_EQ(o.error.value_or("<none>"), row.error) << joined;
    } else {
      EXPECT_TRUE(o.params) << joined << o.error.value_or("");
    }
  }
}

TEST(SimParams, Lists) {
  // A leading plus is accepted, so "+7" is read as 7.
  auto o = check({"-t", "12345,+7"});
  ASSERT_TRUE(o.params);
  EXPECT_EQ(o.params->transponders, (std::vector<std::uint32_t>{12345, 7}));
  EXPECT_FALSE(o.params->tran_codes);

  // Giving codes alone removes the default transponders, and the empty item between the commas is
  // kept as an empty code.
  o = check({"-c", "x-1,,aa-199"});
  ASSERT_TRUE(o.params);
  EXPECT_FALSE(o.params->transponders);
  EXPECT_EQ(o.params->tran_codes, (std::vector<std::string>{"x-1", "", "aa-199"}));

  // A lone number becomes a range with equal ends, and the decoder id keeps the case it was typed
  // in.
  o = check({"-d", "1500", "-n", "5", "--decoder-id", "0a87e5"});
  ASSERT_TRUE(o.params);
  EXPECT_EQ(o.params->delay_range, (Range{1500, 1500}));
  EXPECT_EQ(o.params->passing_numbers, (Range{5, 5}));
  EXPECT_EQ(o.params->decoder_id, "0a87e5");
}

TEST(SimParams, DecoderTypes) {
  logs::Capture cap("info");
  struct Row {
    const char* text;
    std::optional<sim::SimDecoderType> type;
    std::uint16_t port;
  };
  // Type names match in any letter case and each brings its own port. The unknown name in the last
  // row ends with exit code 1 and starts no telemetry.
  for (const auto& row : std::vector<Row>{{"vOsToK", sim::SimDecoderType::Vostok, 8899},
                                          {"RR", sim::SimDecoderType::RR, 3601},
                                          {"RRUsbBox", sim::SimDecoderType::RRUsbBox, 0},
                                          {"amb", sim::SimDecoderType::AMB, 5403},
                                          {"rr-usb", std::nullopt, 0}}) {
    std::string telemetry = "<none>";
    auto o = check({row.text}, &telemetry);
    if (row.type) {
      ASSERT_TRUE(o.params) << row.text;
      EXPECT_EQ(o.params->decoder_type, *row.type);
      EXPECT_EQ(o.params->tcp_port, row.port);
    } else {
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(telemetry, "<none>");
      EXPECT_TRUE(cap.contains("Invalid decoder type. Use AMB, RR or Vostok", "norvoc_sim::params"));
    }
  }
  // The record repeats the type as typed, not in its usual spelling.
  EXPECT_TRUE(cap.contains("Starting for decoder type: vOsToK "));
}

TEST(SimParams, TelemetrySkippedAndStartedBeforeIpCheck) {
  std::string telemetry = "<none>";
  auto o = check({"--skip_telemetry_upload"}, &telemetry);
  EXPECT_TRUE(o.params);
  EXPECT_EQ(telemetry, "<none>");
  // The address is checked after telemetry has started, so even this failed start reports its
  // type.
  o = check({"vostok", "-m", "1.2.3"}, &telemetry);
  EXPECT_EQ(o.error, "Invalid ip address");
  EXPECT_EQ(telemetry, "vostok");
}

TEST(SimParams, UsageErrorsHelpAndVersion) {
  // Usage and help texts are printed directly, so both streams are captured to keep them out of
  // the test output and to search the help.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Code 2 marks a usage error, here two options that exclude each other, an unknown option and a
  // missing value; help and version end with 0.
  EXPECT_EQ(check({"-v", "-q"}).exit_code, 2);
  EXPECT_EQ(check({"--no-such-option"}).exit_code, 2);
  EXPECT_EQ(check({"--hits"}).exit_code, 2);
  EXPECT_EQ(check({"--help"}).exit_code, 0);
  EXPECT_EQ(check({"-V"}).exit_code, 0);
  const auto out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Simulates race timing devices"), std::string::npos);
  EXPECT_NE(out.find("--passing-numbers"), std::string::npos);
  EXPECT_NE(out.find("7.5.0/"), std::string::npos);
}

TEST(SimParams, ErrorLine) {
  EXPECT_EQ(sim::error_line("Invalid value of hits"), "Error: \"Invalid value of hits\"\n");
  // Quotes, backslashes and line ends get a backslash, and a control character becomes its hex
  // code in braces, so the message stays on one line.
  EXPECT_EQ(sim::error_line("a\"b\\c\n\x01"), "Error: \"a\\\"b\\\\c\\n\\u{1}\"\n");
}

}  // namespace
