#pragma once
// Operating-system errors in expected texts, for POSIX and Windows alike. Error texts carry
// the system's code and wording in one of two forms:
//   detailed  `... ConnectionRefused (os error 111: "Connection refused")`
//   display   `... Connection refused (os error 111)`
// On Windows the tests run under Wine, whose wording differs from Windows' own (or is
// missing), so there the wording is left out of the comparison and the code is compared.

#include <gtest/gtest.h>

#include <string>

namespace norvoc_testing {

struct OsError {
  int code;
  const char* posix_text;  // strerror's wording on Linux
};

#ifdef _WIN32
inline constexpr OsError kConnectionRefused{10061, ""};
inline constexpr OsError kConnectionReset{10054, ""};
inline constexpr OsError kAddressInUse{10048, ""};
inline constexpr OsError kFileNotFound{2, ""};
#else
inline constexpr OsError kConnectionRefused{111, "Connection refused"};
inline constexpr OsError kConnectionReset{104, "Connection reset by peer"};
inline constexpr OsError kAddressInUse{98, "Address already in use"};
inline constexpr OsError kFileNotFound{2, "No such file or directory"};
#endif

namespace detail {
inline ::testing::AssertionResult compare(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << expected << "\"";
}
}  // namespace detail

// `actual` is before + `<code>: "<text>")` + after.
inline ::testing::AssertionResult detailed_os_error_is(const std::string& actual, const std::string& before,
                                                       const OsError& error, const std::string& after = "") {
#ifdef _WIN32
  const std::string head = before + std::to_string(error.code) + ": \"";
  const std::string tail = "\")" + after;
  if (actual.rfind(head, 0) == 0 && actual.size() >= head.size() + tail.size() &&
      actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << head << "...\"" << tail << "\"";
#else
  return detail::compare(actual, before + std::to_string(error.code) + ": \"" + error.posix_text + "\")" + after);
#endif
}

// `actual` is before + `<text> (os error <code>)` + after.
inline ::testing::AssertionResult display_os_error_is(const std::string& actual, const std::string& before,
                                                      const OsError& error, const std::string& after = "") {
#ifdef _WIN32
  const std::string tail = "(os error " + std::to_string(error.code) + ")" + after;
  if (actual.rfind(before, 0) == 0 && actual.size() >= before.size() + tail.size() &&
      actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << before << "... " << tail << "\"";
#else
  return detail::compare(actual, before + error.posix_text + " (os error " + std::to_string(error.code) + ")" + after);
#endif
}

}  // namespace norvoc_testing
