#pragma once
// Platform calls on an open serial line, each behind a small function of its own.

#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>

namespace port {

// Raises the DTR line. Pseudo-terminals and some adapters refuse it; callers may ignore it.
boost::system::error_code raise_dtr(boost::asio::serial_port& port);

// Keeps every other open of the line out (TIOCEXCL, and an advisory lock with flock that root
// can't pass by either), so that a second program on the same port, run as root or not, fails
// with "Device or resource busy" instead of taking part of the bytes. Windows opens COM ports
// exclusively already.
boost::system::error_code claim_exclusive(boost::asio::serial_port& port);

// Sets the DTR line high or low.
boost::system::error_code set_dtr(boost::asio::serial_port& port, bool high);

// Waits until every byte written to the line has been sent.
boost::system::error_code drain_output(boost::asio::serial_port& port);

// True for the errors of a line whose device is gone: an unplugged USB adapter (EIO, ENXIO,
// ENODEV), a hang-up (end of file), a broken pipe; on Windows the device-removed codes.
bool serial_line_gone(const boost::system::error_code& ec);

}  // namespace port
