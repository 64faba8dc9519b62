#pragma once
// Runs a test inside a private network namespace: the test re-executes its own binary, limited
// to itself, under `unshare -n` with the loopback up and a default route over it. Broadcasts
// and unreachable addresses then stay inside the namespace.
//
// On Windows (under Wine) the test can't make a namespace itself: it runs when the whole
// test run was started inside one (scripts/windows/test.sh sets NORVOC_TEST_IN_PRIVATE_NETNS)
// and is skipped otherwise.
//
//   TEST(Suite, Name) {
//     NORVOC_RUN_IN_PRIVATE_NETNS();
//     ... the test, now inside the namespace ...
//   }

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

namespace norvoc_testing {

inline constexpr const char* kInNetnsEnv = "NORVOC_TEST_IN_PRIVATE_NETNS";

inline bool in_private_netns() { return std::getenv(kInNetnsEnv) != nullptr; }

#ifndef _WIN32
// The unshare flags that work here: "-n" as root, "-rn" through a user namespace; empty when
// neither does.
inline std::string usable_unshare_flags() {
  if (std::system("unshare -n true >/dev/null 2>&1") == 0) return "-n";
  if (std::system("unshare -rn true >/dev/null 2>&1") == 0) return "-rn";
  return "";
}

inline std::string self_path() {
  char buf[4096];
  const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Outside the namespace: runs this test again inside one and checks that it passed there.
inline void rerun_in_private_netns() {
  const auto flags = usable_unshare_flags();
  if (flags.empty()) {
    GTEST_SKIP() << "SKIPPED: a private network namespace can't be made here (unshare -n needs root or "
                    "user namespaces); this test sends broadcasts and needs one";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string command = std::string(kInNetnsEnv) + "=1 unshare " + flags +
                              " sh -c 'ip link set lo up && ip route add default dev lo && exec \"$0\" "
                              "--gtest_filter=\"$1\"' '" + self_path() + "' '" + filter + "'";
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << "the test failed inside its network namespace (see its output above)";
}
#else
inline void rerun_in_private_netns() {
  GTEST_SKIP() << "SKIPPED: this test sends broadcasts and needs a private network namespace; on "
                  "Windows it runs only when the whole run was started inside one "
                  "(scripts/windows/test.sh)";
}
#endif

}  // namespace norvoc_testing

#define NORVOC_RUN_IN_PRIVATE_NETNS()                   \
  do {                                                  \
    if (!::norvoc_testing::in_private_netns()) {        \
      ::norvoc_testing::rerun_in_private_netns();       \
      return;                                           \
    }                                                   \
  } while (0)
