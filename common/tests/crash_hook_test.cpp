#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/env.hpp"
#include "common/testing/child_process.hpp"

namespace fs = std::filesystem;

namespace {

struct ProbeRun {
  int status = 0;
  std::string err;
  std::vector<fs::path> reports;
};

class CrashHook : public testing::Test {
 protected:
  void SetUp() override { scratch_ = norvoc_testing::make_temp_dir("norvoc-crash-"); }
  void TearDown() override { fs::remove_all(scratch_); }

  ProbeRun run(const std::string& mode, bool backtrace_switch = false) {
    const fs::path tmp = scratch_ / "tmp";
    fs::create_directories(tmp);
    // The temporary directory is TMPDIR on POSIX, TMP (then TEMP) on Windows.
    norvoc_testing::EnvChanges env = {{"TMPDIR", tmp.string()}, {"TMP", tmp.string()},
                                     {"TEMP", tmp.string()}, {"NORVOC_LOG_STYLE", "never"},
                                     {"NORVOC_BACKTRACE", std::nullopt}};
    if (backtrace_switch) env.emplace_back("NORVOC_BACKTRACE", "1");
    norvoc_testing::ChildProcess probe({CRASH_PROBE_PATH, mode}, env);
    ProbeRun r;
    r.status = probe.wait(std::chrono::seconds(60)).value_or(-2);
    r.err = probe.stderr_text();
    for (const auto& e : fs::directory_iterator(tmp)) r.reports.push_back(e.path());
    return r;
  }

  fs::path scratch_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(CrashHook, ExceptionDuringStartUpWritesReportAndNotice) {
  const ProbeRun r = run("crash");
  EXPECT_NE(r.status, 0);
  ASSERT_EQ(r.reports.size(), 1U) << r.err;
  const fs::path report = r.reports[0];
  const std::string name = report.filename().string();
  EXPECT_EQ(name.rfind("report-", 0), 0U);
  EXPECT_EQ(name.size(), std::string("report-").size() + 36 + std::string(".toml").size());
  EXPECT_EQ(report.extension(), ".toml");

#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif

  const std::string expected =
      "Well, this is embarrassing.\n\n"
      "norvoc_probe had a problem and crashed. To help us diagnose the problem you can send us "
      "a crash report.\n\n"
      "We have generated a report file at \"" +
      report.string() +
      "\". Submit an issue or email with the subject of \"norvoc_probe Crash Report\" and "
      "include the report as an attachment.\n\n"
      "- Homepage: ";
  EXPECT_EQ(r.err.rfind(expected, 0), 0U) << r.err;
  EXPECT_NE(r.err.find("\n- Authors: "), std::string::npos);
  EXPECT_NE(r.err.find("\n\nWe take privacy seriously, and do not perform any automated error "
                       "collection. In order to improve the software, we rely on people to "
                       "submit reports.\n\nThank you kindly!\n"),
            std::string::npos);
  EXPECT_EQ(r.err.find("\x1b["), std::string::npos);  // no colour when asked for none

  const std::string body = read_file(report);
  EXPECT_NE(body.find("name = \"norvoc_probe\""), std::string::npos) << body;
  EXPECT_NE(body.find("message = \"bad start\""), std::string::npos) << body;
  EXPECT_NE(body.find("location = \"<std::runtime_error>:0\""), std::string::npos) << body;
  EXPECT_NE(body.find("version = \"7.5.0/"), std::string::npos) << body;
  EXPECT_NE(body.find("backtrace = ["), std::string::npos) << body;
}

TEST_F(CrashHook, PanicCarriesItsSourceLocation) {
  const ProbeRun r = run("crash-panic");
  ASSERT_EQ(r.reports.size(), 1U) << r.err;
  const std::string body = read_file(r.reports[0]);
  EXPECT_NE(body.find("message = \"value was 42\""), std::string::npos) << body;
  EXPECT_NE(body.find("crash_probe.cpp:"), std::string::npos) << body;
}

TEST_F(CrashHook, BacktraceSwitchKeepsTheHookOut) {
  const ProbeRun r = run("crash", true);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.err.find("Well, this is embarrassing."), std::string::npos);
  EXPECT_NE(r.err.find("bad start"), std::string::npos) << r.err;  // the runtime's own message
}

TEST_F(CrashHook, AfterStartUpAnEscapingExceptionIsOneLogRecord) {
  const ProbeRun r = run("late");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.err.find("embarrassing"), std::string::npos);
  const std::string tail =
      " ERROR panic] thread 'main' panicked at 'late failure': <std::out_of_range>:0\n";
  EXPECT_NE(r.err.find(tail), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
}

}  // namespace
