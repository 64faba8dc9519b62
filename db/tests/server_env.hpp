#pragma once
// For tests against a live server: the URL comes from the environment (scripts/test.sh
// starts private servers and exports it). Without it the test is skipped, except in CI
// (CI=true), where a missing server is a failure.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace db_test {

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

inline bool in_ci() {
  auto ci = env("CI");
  return ci && (*ci == "true" || *ci == "1");
}

}  // namespace db_test

// Sets `var` to the variable's value or skips (fails in CI) the current test.
#define NORVOC_REQUIRE_ENV(var, name)                                                          \
  do {                                                                                         \
    auto value_ = ::db_test::env(name);                                                        \
    if (!value_) {                                                                             \
      if (::db_test::in_ci()) FAIL() << name << " is not set but CI=true: the test server is missing"; \
      GTEST_SKIP() << name << " is not set; start the test servers (see README)";              \
    }                                                                                          \
    var = *value_;                                                                             \
  } while (0)
