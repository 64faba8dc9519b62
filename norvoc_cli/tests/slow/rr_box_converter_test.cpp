// The RaceResult converter end to end with a USB Timing box: norvoc_rr on one end of a
// pseudo-terminal pair, a small box emulator on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/testing/child_process.hpp"
#include "common/testing/env.hpp"
#include "port/tests/pty_pair.hpp"

namespace {

using namespace std::chrono_literals;

// Answers the box commands the converter sends: a box in timing mode that holds one passing,
// reported from the second PASSINGINFOGET on.
class BoxEmulator {
 public:
  explicit BoxEmulator(port::testing::PtyPair& pty) : pty_(pty), thread_([this] { run(); }) {}
  ~BoxEmulator() { stop(); }

  // Stops answering; the line stays open until the test closes it.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int polls() const { return polls_; }

 private:
  void run() {
    std::string line;
    while (!done_) {
      const auto bytes = pty_.read(1, 50ms);
      if (bytes.empty()) continue;
      if (bytes[0] != '\n') {
        line += static_cast<char>(bytes[0]);
        continue;
      }
      answer(line);
      line.clear();
    }
  }

  void say(const std::string& text) { pty_.write(std::vector<std::uint8_t>(text.begin(), text.end())); }

  void answer(const std::string& command) {
    if (command == "INFOGET;01") return say("INFOGET;00\r\n01;1F4\r\n\r\n");
    if (command == "CONFGET;05") return say("CONFGET;00\r\n05;06\r\n\r\n");
    if (command.rfind("EPOCHREFSET;", 0) == 0) return say("EPOCHREFSET;00\r\n" + command.substr(12) + ";1000\r\n");
    if (command == "PASSINGINFOGET") {
      return say(++polls_ == 1 ? "PASSINGINFOGET;00\r\n0;0\r\n\r\n" : "PASSINGINFOGET;00\r\n0;1\r\n\r\n");
    }
    if (command == "PASSINGGET;00") {
      return say("PASSINGGET;00\r\n0;1\r\nABC1234;x;1100;5;-61.5;1F;-A;0;3;;;\r\n\r\n");
    }
    if (command.rfind("PASSINGGET;", 0) == 0) return say("PASSINGGET;00\r\n0;0\r\n\r\n");
  }

  port::testing::PtyPair& pty_;
  std::atomic<bool> done_{false};
  std::atomic<int> polls_{0};
  std::thread thread_;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RrUsbBoxConverter, OnePassingReachesTheFileAndAnUnpluggedBoxEndsTheRun) {
  NORVOC_SKIP_WITHOUT_PTY();
  const auto dir = norvoc_testing::make_temp_dir("norvoc-rrbox-");
  const std::string rr_file = (dir / "passings.txt").string();

  port::testing::PtyPair pty;
  BoxEmulator box(pty);
  norvoc_testing::ChildProcess run(
      {NORVOC_RR_BINARY, "--skip_telemetry_upload", "-v", pty.slave_name(), "--rr_file", rr_file});

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (file_text(rr_file).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto text = file_text(rr_file);
  EXPECT_NE(text.find("A-500"), std::string::npos) << text << run.stderr_text();
  EXPECT_TRUE(run.wait_for_stderr(R"("decoder_id":"A-500","passing_number":0)", 5s)) << run.stderr_text();

  // One more poll, so that the passing is known to be fetched once only.
  const int seen = box.polls();
  while (box.polls() < seen + 2 && std::chrono::steady_clock::now() < deadline + 10s) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(file_text(rr_file), text);

  box.stop();
  pty.close_master();
  EXPECT_EQ(run.wait(15s), 1) << run.stderr_text();
  EXPECT_NE(run.stderr_text().find(R"(Error: "Serial port disconnected")"), std::string::npos) << run.stderr_text();

  std::filesystem::remove_all(dir);
}

// Two converters on one line would split its bytes between them. The first holds the line;
// the second, started as the same user (root in CI, whom TIOCEXCL alone does not stop), ends
// at once with a clear error and exit code 1, and the first goes on.
TEST(RrUsbBoxConverter, SecondConverterOnAHeldLineEndsWithAnError) {
  NORVOC_SKIP_WITHOUT_PTY();
  port::testing::PtyPair pty;
  BoxEmulator box(pty);
  norvoc_testing::ChildProcess first({NORVOC_RR_BINARY, "--skip_telemetry_upload", "-v", pty.slave_name()});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (box.polls() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_GE(box.polls(), 1) << first.stderr_text();

  norvoc_testing::ChildProcess second({NORVOC_RR_BINARY, "--skip_telemetry_upload", pty.slave_name()});
  EXPECT_EQ(second.wait(15s), 1) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("Error: \"Serial port init error: " + pty.slave_name() +
                                      ": Device or resource busy (os error 16)\""),
            std::string::npos)
      << second.stderr_text();

  const int seen = box.polls();
  while (box.polls() < seen + 2 && std::chrono::steady_clock::now() < deadline + 10s) std::this_thread::sleep_for(50ms);
  EXPECT_GE(box.polls(), seen + 2) << "the first converter stopped polling";

  box.stop();
  pty.close_master();
  EXPECT_EQ(first.wait(15s), 1) << first.stderr_text();
}

}  // namespace
