#include "port/serial_open.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "logs/log.hpp"
#include "port/tests/pty_pair.hpp"
#include "common/testing/os_errors.hpp"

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

}  // namespace
