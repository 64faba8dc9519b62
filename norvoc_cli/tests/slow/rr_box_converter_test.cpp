// The RaceResult converter end to end with a USB Timing box: norvoc_rr on one end of a
// pseudo-terminal pair, a small box emulator on the other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "port/tests/child_process.hpp"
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
  char dir_template[] = "/tmp/norvoc-rrbox-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string rr_file = std::string(dir_template) + "/passings.txt";

  port::testing::PtyPair pty;
  BoxEmulator box(pty);
  port::testing::ChildProcess run(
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

  std::remove(rr_file.c_str());
  ::rmdir(dir_template);
}

}  // namespace
