#include "port/serial_open.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/testing/os_errors.hpp"
#include "logs/log.hpp"
#include "port/tests/pty_pair.hpp"

namespace {

#ifndef _WIN32
// Root may open a line that is held exclusively; without CAP_SYS_ADMIN it may not. Capabilities
// belong to a thread, so this changes only the calling one.
bool drop_sys_admin_on_this_thread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
  return ::syscall(SYS_capset, &header, data) == 0;
}
#endif

TEST(OpenSerialPort, OpensAPseudoTerminalAndLogsItsSettings) {
  NORVOC_SKIP_WITHOUT_PTY();
  logs::Capture cap("debug");
  port::testing::PtyPair pty;
  boost::asio::io_context io;
  auto port = port::open_serial_port(io.get_executor(), pty.slave_name(), 9600);
  ASSERT_TRUE(port) << port.error();
  EXPECT_TRUE(port->is_open());
  EXPECT_TRUE(cap.contains("Ports [", "port::port_serial"));
  EXPECT_TRUE(cap.contains("Serial port " + pty.slave_name() + " 9600/8/None/None One", "port::port_serial"));
}

TEST(OpenSerialPort, MissingPortGivesInitError) {
  boost::asio::io_context io;
  const std::string name = port::testing::kMissingSerialPort;
  auto port = port::open_serial_port(io.get_executor(), name, 19200);
  ASSERT_FALSE(port);
  EXPECT_TRUE(norvoc_testing::display_os_error_is(port.error(), "Serial port init error: " + name + ": ",
                                                  norvoc_testing::kFileNotFound));
}

TEST(OpenSerialPort, SecondOpenOfAHeldLineIsRefused) {
  NORVOC_SKIP_WITHOUT_PTY();
#ifndef _WIN32
  port::testing::PtyPair pty;
  boost::asio::io_context io;
  auto first = port::open_serial_port(io.get_executor(), pty.slave_name(), 9600);
  ASSERT_TRUE(first) << first.error();

  bool dropped = false;
  std::optional<std::string> second_error;
  std::thread([&] {
    dropped = drop_sys_admin_on_this_thread();
    auto second = port::open_serial_port(io.get_executor(), pty.slave_name(), 9600);
    if (!second) second_error = second.error();
  }).join();
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(second_error.has_value()) << "a second program could open the line";
  EXPECT_EQ(*second_error,
            "Serial port init error: " + pty.slave_name() + ": Device or resource busy (os error 16)");
#endif
}

}  // namespace
