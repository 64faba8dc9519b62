#include "port/serial_open.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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
  auto port = port::open_serial_port(io.get_executor(), "/dev/ttyNoSuchPort7", 19200);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(),
            "Serial port init error: /dev/ttyNoSuchPort7: No such file or directory (os error 2)");
}

}  // namespace
