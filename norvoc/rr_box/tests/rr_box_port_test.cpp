// The real serial line of the box loop, on a pseudo-terminal pair.
#include "norvoc/rr_box/rr_box_port.hpp"

#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

#include "port/tests/pty_pair.hpp"

namespace norvoc::rr_box {
namespace {

using namespace std::chrono_literals;

TEST(BoxPortLine, WritesReadsTimesOutAndSeesTheDeviceGo) {
  port::testing::PtyPair pty;
  auto opened = open_box_port(pty.slave_name(), 19200);
  ASSERT_TRUE(opened) << opened.error();
  BoxPort& line = **opened;
  ASSERT_FALSE(line.set_read_timeout(200ms));
  EXPECT_FALSE(line.flush());

  EXPECT_FALSE(line.write("PASSINGINFOGET\n"));
  const std::string command = "PASSINGINFOGET\n";
  EXPECT_EQ(pty.read(command.size(), 5s), std::vector<std::uint8_t>(command.begin(), command.end()));

  pty.write({'0', ';', '1', '\n'});
  std::string got;
  for (int i = 0; i < 4; ++i) {
    const auto r = line.read_byte();
    ASSERT_FALSE(r.error) << r.error.message();
    got += static_cast<char>(r.byte);
  }
  EXPECT_EQ(got, "0;1\n");

  const auto quiet = line.read_byte();
  EXPECT_EQ(quiet.error, boost::system::errc::timed_out);
  EXPECT_FALSE(line.gone(quiet.error));

  pty.close_master();
  const auto hung_up = line.read_byte();
  ASSERT_TRUE(hung_up.error);
  EXPECT_TRUE(line.gone(hung_up.error)) << hung_up.error.message();
}

TEST(BoxPortLine, AWriteTheLineDoesNotTakeIsATimeOutNotAShortWrite) {
  port::testing::PtyPair pty;  // nobody reads the device end, so its buffer fills up
  auto opened = open_box_port(pty.slave_name(), 19200);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_FALSE((*opened)->set_read_timeout(200ms));
  EXPECT_EQ((*opened)->write(std::string(1 << 20, 'x')), boost::system::errc::timed_out);
}

TEST(BoxPortLine, MissingPortGivesTheOpenError) {
  auto opened = open_box_port("/dev/ttyNoSuchBox7", 19200);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Serial port init error: /dev/ttyNoSuchBox7: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace norvoc::rr_box

#endif  // pseudo-terminals: POSIX only
