#include "port/io_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace {

using boost::system::error_code;

TEST(IoErrorText, RendersOsAndLibraryErrors) {
  struct Case {
    error_code ec;
    std::string display;
    std::string detailed;
  };
  const Case cases[] = {
      {error_code(ECONNREFUSED, boost::system::system_category()), "Connection refused (os error 111)",
       "ConnectionRefused (os error 111: \"Connection refused\")"},
      {error_code(ECONNRESET, boost::system::system_category()), "Connection reset by peer (os error 104)",
       "ConnectionReset (os error 104: \"Connection reset by peer\")"},
      {error_code(EIO, boost::system::system_category()), "Input/output error (os error 5)",
       "Uncategorized (os error 5: \"Input/output error\")"},
      {boost::asio::error::eof, "End of file", "UnexpectedEof: \"End of file\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(port::io_display_text(c.ec), c.display);
    EXPECT_EQ(port::io_detailed_text(c.ec), c.detailed);
  }
  EXPECT_EQ(port::io_detailed_text("TimedOut", ""), "TimedOut");
}

}  // namespace
