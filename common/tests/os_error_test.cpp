// Words for error codes of the C runtime (errno) and of the system (GetLastError, Winsock).
#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include "common/platform.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using boost::system::error_code;

// errno values have the same words in glibc and in Windows' C runtime (where this module
// supplies the socket codes' words the runtime lacks).
TEST(OsErrorText, CRuntimeCodesGetTheRuntimesWords) {
  struct Case {
    int code;
    const char* words;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory"},   {EACCES, "Permission denied"},
      {EINVAL, "Invalid argument"},            {ENOSPC, "No space left on device"},
      {EADDRINUSE, "Address already in use"},  {ECONNREFUSED, "Connection refused"},
      {ECONNRESET, "Connection reset by peer"}, {ETIMEDOUT, "Connection timed out"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::crt_error_text(c.code), c.words) << "errno " << c.code;
    EXPECT_EQ(common::os_error_text(error_code(c.code, boost::system::generic_category())), c.words)
        << "errno " << c.code;
  }
  EXPECT_FALSE(common::crt_error_text(99999).empty());
}

TEST(OsErrorText, OtherCategoriesKeepTheirOwnWords) {
  const error_code eof = boost::asio::error::eof;
  EXPECT_EQ(common::os_error_text(eof), eof.message());
}

#ifdef _WIN32
// Windows' own numbering: 13 is ERROR_INVALID_DATA, not EACCES. Each row has Windows' words
// (English) and Wine's, which differ or, where Wine has none, are this module's words for
// the matching errno condition.
TEST(OsErrorText, WindowsCodesGetWindowsWords) {
  struct Case {
    int code;
    const char* windows;
    const char* wine;
  };
  const Case cases[] = {
      {ERROR_ACCESS_DENIED, "Access is denied", "Access denied"},
      {ERROR_INVALID_DATA, "The data is invalid", "Invalid data"},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process",
       "Sharing violation"},
      {ERROR_DISK_FULL, "There is not enough space on the disk", "Disk full"},
      {ERROR_MOD_NOT_FOUND, "The specified module could not be found", "Module not found"},
      {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it",
       "Connection refused"},
      {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted",
       "Address already in use"},
      {WSAETIMEDOUT,
       "A connection attempt failed because the connected party did not properly respond after a period of time, "
       "or established connection failed because connected host has failed to respond",
       "Connection timed out"},
  };
  for (const auto& c : cases) {
    const std::string text = common::system_error_text(c.code);
    EXPECT_TRUE(text == c.windows || text == c.wine) << c.code << ": " << text;
    EXPECT_EQ(common::os_error_text(error_code(c.code, boost::system::system_category())), text);
  }
  EXPECT_NE(common::system_error_text(ERROR_INVALID_DATA), common::crt_error_text(EACCES));
}

TEST(OsErrorText, FailedRuntimeFileCallGivesTheWindowsCode) {
  const auto folder = std::filesystem::temp_directory_path() / "norvoc-os-error-none" / "x.txt";
  common::reset_crt_file_error();
  const int fd = _wopen(folder.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND, 0600);
  ASSERT_LT(fd, 0);
  const error_code ec = common::last_crt_file_error();
  EXPECT_EQ(ec.category(), boost::system::system_category());
  EXPECT_EQ(ec.value(), ERROR_PATH_NOT_FOUND);
}

TEST(Utf8Text, WideAndUtf8RoundTrip) {
  const std::string text = "C:\\norvoc out\\\xD0\x93\xD0\xBE\xD0\xBD\xD0\xBA\xD0\xB0 \xF0\x9F\x8F\x81\\rr.txt";
  const std::wstring wide = common::platform::utf8_to_wide(text);
  EXPECT_EQ(wide, L"C:\\norvoc out\\\u0413\u043E\u043D\u043A\u0430 \U0001F3C1\\rr.txt");
  EXPECT_EQ(common::platform::wide_to_utf8(wide), text);
  EXPECT_EQ(common::platform::path_text(std::filesystem::path(wide)), text);
}
#else
TEST(OsErrorText, SystemCodesAreErrnoHere) {
  EXPECT_EQ(common::system_error_text(EACCES), "Permission denied");
  EXPECT_EQ(common::os_error_text(error_code(ECONNREFUSED, boost::system::system_category())), "Connection refused");
}

TEST(OsErrorText, FailedRuntimeFileCallGivesErrno) {
  common::reset_crt_file_error();
  const int fd = ::open("/nonexistent-norvoc/x.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_LT(fd, 0);
  EXPECT_EQ(common::last_crt_file_error(), error_code(ENOENT, boost::system::system_category()));
}
#endif

}  // namespace
