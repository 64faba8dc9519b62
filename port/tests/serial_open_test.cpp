#include "port/serial_open.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/testing/os_errors.hpp"
#include "logs/log.hpp"
#include "port/tests/pty_pair.hpp"

namespace {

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

// Also for root (as the tests run in CI), who may open a line held with TIOCEXCL: the lock
// keeps a second converter out. From another thread, as from another program.
TEST(OpenSerialPort, SecondOpenOfAHeldLineIsRefused) {
  NORVOC_SKIP_WITHOUT_PTY();
#ifndef _WIN32
  port::testing::PtyPair pty;
  boost::asio::io_context io;
  auto first = port::open_serial_port(io.get_executor(), pty.slave_name(), 9600);
  ASSERT_TRUE(first) << first.error();

  std::optional<std::string> second_error;
  std::thread([&] {
    auto second = port::open_serial_port(io.get_executor(), pty.slave_name(), 9600);
    if (!second) second_error = second.error();
  }).join();
  ASSERT_TRUE(second_error.has_value()) << "a second program could open the line";
  EXPECT_EQ(*second_error,
            "Serial port init error: " + pty.slave_name() + ": Device or resource busy (os error 16)");

  // Once the first has closed it, the line can be opened again.
  first->close();
  auto third = port::open_serial_port(io.get_executor(), pty.slave_name(), 9600);
  EXPECT_TRUE(third) << third.error();
#endif
}

}  // namespace
