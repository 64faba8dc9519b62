// The RaceResult (TCP) and Vostok converters end to end: norvoc_rr and norvoc_vostok against
// scripted decoders on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child_process.hpp"
#include "port/tests/fake_decoder.hpp"

namespace {

using namespace std::chrono_literals;
using norvoc_testing::ChildProcess;
using port::testing::bytes_of;
using port::testing::FakeDecoder;
using port::testing::text_of;

// The converter at a fixed local offset (+05:30, no daylight saving), logging at debug level.
ChildProcess converter(const char* binary, std::uint16_t port) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  return ChildProcess({binary, "--skip_telemetry_upload", "-v", "127.0.0.1:" + std::to_string(port)});
}

// The `key` values of the ">>> {json}" passing records, in log order.
std::vector<std::string> logged(const std::string& log, const std::string& key) {
  std::vector<std::string> out;
  const std::regex re(">>> \\{\"msg\":\"PASSING\".*\"" + key + "\":\"?([^,\"}]*)");
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

// Writes the text in pieces of `step` bytes, so lines are cut across the converter's reads.
void write_cut(FakeDecoder& decoder, const std::string& text, std::size_t step) {
  for (std::size_t at = 0; at < text.size(); at += step) {
    decoder.write(bytes_of(text.substr(at, step)));
    std::this_thread::sleep_for(2ms);
  }
}

std::string rr_line(int n) {
  return "#P;" + std::to_string(n) + ";BIB" + std::to_string(n) + ";2024-05-01;12:00:" + (n < 10 ? "0" : "") +
         std::to_string(n) + ".250;0;3;-60.5;x;x;x;1;0;x;3.1;20;x;DEC1\r\n";
}

// The scripted RaceResult decoder answers each set-up command as it arrives, so the commands
// must come one by one in their order; then it pushes passings cut across writes, goes away in
// the middle of a line, is set up again on the new connection and pushes whole lines.
TEST(RaceResultConverter, SetUpCommandsInOrderThenPassingsAcrossReadsAndAReconnect) {
  FakeDecoder decoder;
  auto run = converter(NORVOC_RR_BINARY, decoder.port());
  ASSERT_TRUE(decoder.accept(10s)) << run.stderr_text();
  const std::pair<std::string, std::string> dialogue[] = {
      {"SETPROTOCOL;2.0\r\n", "SETPROTOCOL;2.0\r\n"},
      {"GETMODE\r\n", "GETMODE;OPERATION\r\n"},
      {"GETTIME\r\n", "GETTIME;2024-05-01;12:00:00\r\n"},
      {"GETSTATUS\r\n", "GETSTATUS;ok;1\r\n"},
      {"SETPUSHPASSINGS;1;0\r\n", "SETPUSHPASSINGS;1;0\r\n"},
  };
  for (const auto& [command, reply] : dialogue) {
    ASSERT_EQ(text_of(decoder.read(command.size())), command) << run.stderr_text();
    decoder.write(bytes_of(reply));
  }
  EXPECT_TRUE(decoder.read(1, 300ms).empty()) << "more than the five set-up commands";

  std::string pushed;
  for (int n = 1; n <= 40; ++n) pushed += rr_line(n);
  write_cut(decoder, pushed, 37);
  ASSERT_TRUE(run.wait_for_stderr(R"("tran_code":"BIB40")", 10s)) << run.stderr_text();

  // Most of a line (enough fields for a passing), then the decoder is gone: that piece is no
  // passing, and the new connection starts afresh.
  const std::string cut = rr_line(41).substr(0, 60);
  decoder.write(bytes_of(cut));
  std::this_thread::sleep_for(100ms);
  decoder.close_client();
  ASSERT_TRUE(decoder.accept(5s)) << run.stderr_text();
  // The decoder pushes only on a connection that asked for it: the set-up comes again.
  std::string again;
  for (const auto& [command, reply] : dialogue) again += command;
  EXPECT_EQ(text_of(decoder.read(again.size())), again) << run.stderr_text();
  decoder.write(bytes_of(rr_line(42)));
  ASSERT_TRUE(run.wait_for_stderr(R"("tran_code":"BIB42")", 10s)) << run.stderr_text();

  const std::string log = run.stderr_text();
  auto expected = numbers(1, 40);
  expected.push_back("42");
  EXPECT_EQ(logged(log, "passing_number"), expected);
  EXPECT_NE(log.find(R"(>>> {"msg":"PASSING","decoder_id":"DEC1","passing_number":7,"rtc_time":"2024-05-01T12:00:07.250+05:30","strength":-60.5,"hits":3,"resend":false,"tran_code":"BIB7","voltage":31.0,"temperature":20,"loop_id":"1"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Decoder time: 2024-05-01 12:00:00"), std::string::npos);
  EXPECT_NE(log.find("Push mode enabled"), std::string::npos);
  EXPECT_NE(log.find("getstatus response ok;1"), std::string::npos);
  EXPECT_NE(log.find("Unfinished line of 60 bytes dropped with its connection"), std::string::npos);
  EXPECT_NE(log.find("Connected"), std::string::npos);
  EXPECT_EQ(log.find("Operation mode not activated"), std::string::npos) << "the session state was lost";

  run.send_signal(SIGTERM);
  EXPECT_EQ(run.wait(10s), 0) << run.stderr_text();
}

TEST(RaceResultConverter, DecoderNotInOperationModeIsWarnedOnce) {
  FakeDecoder decoder;
  auto run = converter(NORVOC_RR_BINARY, decoder.port());
  ASSERT_TRUE(decoder.accept(10s)) << run.stderr_text();
  ASSERT_EQ(decoder.read(67).size(), 67u) << run.stderr_text();
  decoder.write(bytes_of("GETMODE;TIMING\r\nGETTIME;0000-00-00;00:00:00\r\nSETPUSHPASSINGS;ERROR\r\n" + rr_line(1) +
                         rr_line(2)));
  ASSERT_TRUE(run.wait_for_stderr(R"("tran_code":"BIB2")", 10s)) << run.stderr_text();
  const std::string log = run.stderr_text();
  EXPECT_NE(log.find("WARN  norvoc::rr] Operation mode not activated"), std::string::npos) << log;
  EXPECT_EQ(log.find("Operation mode not activated"), log.rfind("Operation mode not activated"));
  EXPECT_NE(log.find("ERROR norvoc::rr] Decoder has no time set"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  norvoc::rr] PUSH mode not enabled. Restart NORVOC"), std::string::npos) << log;
}

std::string vostok_line(int n) {
  return "@\t101\t" + std::to_string(n) + "\t" + std::to_string(1000 + n) + "\t" + std::to_string(n) +
         ".125\t146\t40\t2\tx3DD3\r\n";
}

TEST(VostokConverter, PassingsAcrossReadsStatusLinesSkippedAndAReconnect) {
  FakeDecoder decoder;
  auto run = converter(NORVOC_VOSTOK_BINARY, decoder.port());
  ASSERT_TRUE(decoder.accept(10s)) << run.stderr_text();
  EXPECT_TRUE(decoder.read(1, 300ms).empty()) << "a Vostok decoder is sent nothing";
  std::string pushed;
  for (int n = 1; n <= 40; ++n) {
    pushed += vostok_line(n);
    if (n % 10 == 0) pushed += "#\t101\t795\t" + std::to_string(n) + "\tx2985\t406.246\t85\t43\t2\tx67E7\r\n";
  }
  write_cut(decoder, pushed, 29);
  ASSERT_TRUE(run.wait_for_stderr(R"("passing_number":40,)", 10s)) << run.stderr_text();

  // A line cut where its first piece would be a passing of nine fields on its own
  // ("...\t40\t2\tx3"), then the decoder is gone and comes back with whole lines.
  const std::string cut = vostok_line(41);
  decoder.write(bytes_of(cut.substr(0, cut.size() - 5)));
  std::this_thread::sleep_for(100ms);
  decoder.close_client();
  ASSERT_TRUE(decoder.accept(5s)) << run.stderr_text();
  decoder.write(bytes_of(vostok_line(42)));
  ASSERT_TRUE(run.wait_for_stderr(R"("passing_number":42,)", 10s)) << run.stderr_text();

  const std::string log = run.stderr_text();
  auto expected = numbers(1, 40);
  expected.push_back("42");
  EXPECT_EQ(logged(log, "passing_number"), expected) << log;
  EXPECT_NE(log.find(R"(>>> {"msg":"PASSING","passing_number":7,"transponder":1007,"rtc_time":"7.125","strength":40.0,"hits":146})"),
            std::string::npos)
      << log;
  run.send_signal(SIGTERM);
  EXPECT_EQ(run.wait(10s), 0) << run.stderr_text();
}

}  // namespace
