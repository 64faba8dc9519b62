#pragma once
// Opening a serial line for a decoder.

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/serial_port.hpp>

#include "common/result.hpp"

namespace port {

// Opens the named port (COM5, /dev/ttyUSB0, or a pseudo-terminal) for asynchronous I/O on
// `executor`, in raw mode at `baud` with 8 data bits, no parity, one stop bit and no flow
// control, and raises DTR (a refusal, as from a pseudo-terminal, is ignored). The port is held
// exclusively: while it is open, another open of it fails ("Device or resource busy"). Reads are
// bounded by their callers with timers and the run's token rather than by a port time-out.
// Errors: "Serial port init error: <name>: <description>" when the port can't be opened or
// configured; "Can't list ports <detailed error>" when the machine's ports can't be listed
// (the port is then closed again).
common::Result<boost::asio::serial_port> open_serial_port(const boost::asio::any_io_executor& executor,
                                                          const std::string& name, std::uint32_t baud);

}  // namespace port
