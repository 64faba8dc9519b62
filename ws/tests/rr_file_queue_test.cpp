#include "ws/rr_file_queue.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "logs/log.hpp"
#include "ws/rr_file.hpp"

namespace rr_file_queue_test {

namespace fs = std::filesystem;

// Set in the child that runs inside its own mount namespace: the folder of the small file system.
constexpr const char* kSmallFsEnv = "NORVOC_TEST_SMALL_FS";
constexpr const char* kSmallFsSize = "8k";  // two pages

std::vector<p3::Passing> numbered(std::uint64_t from, std::uint64_t count) {
  std::vector<p3::Passing> out;
  for (std::uint64_t n = from; n < from + count; ++n) {
    p3::Passing p;
    p.passing_number = n;
    out.push_back(p);
  }
  return out;
}

std::string lines_of(const std::vector<p3::Passing>& passings) {
  std::string out;
  for (const auto& p : passings) out += ws::rr_file_line(p);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32
// Outside the namespace: runs this test again inside a mount namespace of its own with a
// small tmpfs on a fresh folder; skipped when that can't be made here.
void rerun_on_a_small_file_system() {
  if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "SKIPPED: a small file system needs a private mount namespace (unshare -m), which needs root";
  }
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const fs::path dir = fs::temp_directory_path() / ("norvoc_small_fs_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string command = std::string(kSmallFsEnv) + "='" + dir.string() + "' unshare -m sh -c 'mount -t tmpfs -o size=" +
                              kSmallFsSize + " tmpfs \"$2\" && exec \"$0\" --gtest_filter=\"$1\"' '" +
                              std::string(self, static_cast<std::size_t>(n)) + "' '" + filter + "' '" + dir.string() + "'";
  const int rc = std::system(command.c_str());
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << "the test failed on its small file system (see its output above)";
}
#endif

// A full disk cuts a write part-way and stays full through the stop; a second run then finds
// room again. Every line in the file is whole: the cut line is taken off at the stop, and
// the second run's lines follow the first run's whole ones.
TEST(RrFileQueueOnASmallFileSystem, DiskFullThroughTheStopAndASecondRunLeaveOnlyWholeLines) {
#ifdef _WIN32
  GTEST_SKIP() << "SKIPPED: needs a private mount namespace with a small tmpfs";
#else
  const char* small_fs = std::getenv(kSmallFsEnv);
  if (small_fs == nullptr) {
    rerun_on_a_small_file_system();
    return;
  }
  logs::Capture cap("debug");
  const fs::path dir(small_fs);
  const std::string path = (dir / "rr.txt").string();
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    filler << std::string(4096, 'f');
  }
  const auto first = numbered(1000, 400);  // about 10 KB of lines: more than the page left
  {
    ws::RrFileQueue queue(path, ws::RrFileAccess{});
    queue.add(first);
    EXPECT_FALSE(queue.write());
    const std::string cut = read_file(path);
    ASSERT_FALSE(cut.empty());
    ASSERT_NE(cut.back(), '\n') << "the disk ended on a line end: the test must cut a line";
    EXPECT_FALSE(queue.write());  // still full
    queue.give_up();
  }
  const std::string after_stop = read_file(path);
  ASSERT_FALSE(after_stop.empty());
  EXPECT_EQ(after_stop.back(), '\n');
  const std::string all_first = lines_of(first);
  EXPECT_EQ(all_first.compare(0, after_stop.size(), after_stop), 0) << "whole lines of the first run only";
  EXPECT_TRUE(cap.contains("bytes written of an unfinished line are taken off again", "common"));
  EXPECT_EQ(cap.find("passings not written", "common").size(), 1u);

  fs::remove(dir / "filler");
  const auto second = numbered(2000, 10);
  {
    ws::RrFileQueue queue(path, ws::RrFileAccess{});
    queue.add(second);
    EXPECT_TRUE(queue.write());
  }
  EXPECT_EQ(read_file(path), after_stop + lines_of(second));
#endif
}

}  // namespace rr_file_queue_test
