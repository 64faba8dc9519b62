#pragma once
// Operating-system errors in expected texts, for POSIX and Windows alike. Error texts carry
// the system's code and wording in one of two forms:
//   detailed  `... ConnectionRefused (os error 111: "Connection refused")`
//   display   `... Connection refused (os error 111)`
// On Windows the tests run under Wine, whose wording differs from Windows' own: there the words
// must be Windows' (English) or Wine's, and where Wine has none, those the program gives for
// the matching errno condition (common/os_error.hpp).

#include <gtest/gtest.h>

#include <string>

namespace norvoc_testing {

struct OsError {
  int code;
  const char* posix_text = "";    // strerror's wording on Linux
  const char* windows_text = "";  // Windows' wording (English), without the final period
  const char* wine_text = "";     // Wine's wording, or the program's own where Wine has none
};

#ifdef _WIN32
inline constexpr OsError kConnectionRefused{
    10061, "", "No connection could be made because the target machine actively refused it", "Connection refused"};
inline constexpr OsError kConnectionReset{10054, "", "An existing connection was forcibly closed by the remote host",
                                          "Connection reset by peer"};
inline constexpr OsError kAddressInUse{
    10048, "", "Only one usage of each socket address (protocol/network address/port) is normally permitted",
    "Address already in use"};
inline constexpr OsError kFileNotFound{2, "", "The system cannot find the file specified", "File not found"};
inline constexpr OsError kPathNotFound{3, "", "The system cannot find the path specified", "Path not found"};
inline constexpr OsError kSharingViolation{
    32, "", "The process cannot access the file because it is being used by another process", "Sharing violation"};
#else
inline constexpr OsError kConnectionRefused{111, "Connection refused", "", ""};
inline constexpr OsError kConnectionReset{104, "Connection reset by peer", "", ""};
inline constexpr OsError kAddressInUse{98, "Address already in use", "", ""};
inline constexpr OsError kFileNotFound{2, "No such file or directory", "", ""};
// A file in a folder that does not exist: one code on POSIX, its own on Windows.
inline constexpr OsError kPathNotFound{2, "No such file or directory", "", ""};
#endif

namespace detail {
inline ::testing::AssertionResult compare(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << actual << "\" is not \"" << expected << "\"";
}

// `actual` is `before + words + after` with the error's words of this system.
inline ::testing::AssertionResult compare_words(const std::string& actual, const std::string& before,
                                                const OsError& error, const std::string& after) {
#ifdef _WIN32
  if (actual == before + error.windows_text + after) return ::testing::AssertionSuccess();
  return compare(actual, before + error.wine_text + after);
#else
  return compare(actual, before + error.posix_text + after);
#endif
}
}  // namespace detail

// `actual` is before + `<code>: "<text>")` + after.
inline ::testing::AssertionResult detailed_os_error_is(const std::string& actual, const std::string& before,
                                                       const OsError& error, const std::string& after = "") {
  return detail::compare_words(actual, before + std::to_string(error.code) + ": \"", error, "\")" + after);
}

// `actual` is before + `<text> (os error <code>)` + after.
inline ::testing::AssertionResult display_os_error_is(const std::string& actual, const std::string& before,
                                                      const OsError& error, const std::string& after = "") {
  return detail::compare_words(actual, before, error, " (os error " + std::to_string(error.code) + ")" + after);
}

}  // namespace norvoc_testing
