// The AMB converter end to end: the norvoc_amb program against a fake P3 decoder.
#include <gtest/gtest.h>

#include <thread>

#include "port/tests/child_process.hpp"
#include "port/tests/fake_decoder.hpp"
#include "port/tests/netns.hpp"
#include "port/tests/p3_test_frames.hpp"

namespace {

using namespace std::chrono_literals;
using port::testing::ChildProcess;

ChildProcess converter(std::vector<std::string> args) {
  args.insert(args.begin(), {NORVOC_AMB_BINARY, "--skip_telemetry_upload"});
  return ChildProcess(std::move(args));
}

TEST(AmbConverter, PassingsAreLoggedAndALostDecoderIsReconnected) {
  port::testing::FakeDecoder decoder;
  auto run = converter({"127.0.0.1:" + std::to_string(decoder.port())});
  ASSERT_TRUE(decoder.accept(10s)) << run.stderr_text();
  const auto bytes = port::testing::join({port::testing::passing_frame(1, 101), port::testing::passing_frame(2, 102)});
  decoder.write({bytes.begin(), bytes.begin() + 20});
  std::this_thread::sleep_for(100ms);
  decoder.write({bytes.begin() + 20, bytes.end()});
  EXPECT_TRUE(run.wait_for_stderr(R"(>>> {"msg":"PASSING","decoder_id":"0A87E5","passing_number":1,)", 5s))
      << run.stderr_text();
  EXPECT_TRUE(run.wait_for_stderr(R"("passing_number":2,)", 5s)) << run.stderr_text();

  decoder.close_client();
  EXPECT_TRUE(run.wait_for_stderr("disconnected, reconnecting...", 5s)) << run.stderr_text();
  ASSERT_TRUE(decoder.accept(5s)) << run.stderr_text();
  decoder.write(port::testing::passing_frame(3, 103));
  EXPECT_TRUE(run.wait_for_stderr(R"("passing_number":3,)", 5s)) << run.stderr_text();
  EXPECT_FALSE(run.wait(0ms).has_value()) << "the converter ended: " << run.stderr_text();
}

TEST(AmbConverter, RefusedConnectionEndsWithTheErrorAndExitCode1) {
  std::uint16_t port;
  {
    port::testing::FakeDecoder gone;
    port = gone.port();
  }
  auto run = converter({"127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(run.wait(15s), 1);
  EXPECT_NE(run.stderr_text().find(R"x(Error: "Error connecting decoder: TCP: ConnectionRefused (os error 111: \"Connection refused\")")x"),
            std::string::npos)
      << run.stderr_text();
}

TEST(AmbConverter, UnreachableDecoderTimesOutWithExitCode1) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  auto run = converter({"-m", "500", "10.0.0.5"});
  EXPECT_EQ(run.wait(15s), 1);
  EXPECT_NE(run.stderr_text().find(R"(Error: "timeout while connecting to server : TCP: 10.0.0.5:5403")"),
            std::string::npos)
      << run.stderr_text();
}

TEST(AmbConverter, AutoconnectWithoutDecodersEndsNormally) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  const auto start = std::chrono::steady_clock::now();
  auto run = converter({"--autoconnect"});
  EXPECT_EQ(run.wait(15s), 0) << run.stderr_text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
  EXPECT_NE(run.stderr_text().find("No decoder found"), std::string::npos) << run.stderr_text();
}

}  // namespace
