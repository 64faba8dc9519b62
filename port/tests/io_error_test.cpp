/*
 * Checks how an error code becomes text in two forms: a display text that is the system's own
 * message, and a detailed text that starts with the name of the error's kind. A table runs OS
 * errors through both; the library's end-of-file error and a bare kind name are checked apart.
 */
#include "port/io_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/testing/os_errors.hpp"

namespace {

using boost::system::error_code;

TEST(IoErrorText, RendersOsAndLibraryErrors) {
  using norvoc_testing::OsError;
  struct Case {
    OsError os;
    std::string kind;
  };
#ifdef _WIN32
  const OsError io_error{ERROR_IO_DEVICE, "", "The request could not be performed because of an I/O device error",
                         "I/O device error"};
#else
  const OsError io_error{EIO, "Input/output error", "", ""};
#endif
  const Case cases[] = {
      {norvoc_testing::kConnectionRefused, "ConnectionRefused"},
      {norvoc_testing::kConnectionReset, "ConnectionReset"},
      {io_error, "Uncategorized"},
  };
  for (const auto& c : cases) {
    const error_code ec(c.os.code, boost::system::system_category());
    EXPECT_TRUE(norvoc_testing::display_os_error_is(port::io_display_text(ec), "", c.os));
    EXPECT_TRUE(norvoc_testing::detailed_os_error_is(port::io_detailed_text(ec), c.kind + " (os error ", c.os));
  }
  EXPECT_EQ(port::io_display_text(boost::asio::error::eof), "End of file");
  EXPECT_EQ(port::io_detailed_text(boost::asio::error::eof), "UnexpectedEof: \"End of file\"");
  // With an empty message the kind stands alone, without the colon and quotes seen above.
  EXPECT_EQ(port::io_detailed_text("TimedOut", ""), "TimedOut");
}

}  // namespace
