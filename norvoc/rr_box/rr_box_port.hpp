#pragma once
// The serial line of a RaceResult USB Timing box, as the box loop sees it: blocking calls made
// from the box loop's own thread, each bounded by the line's time-out. One implementation for
// real lines (any platform the serial layer of port/ serves) and a scripted fake in the tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "common/result.hpp"

namespace norvoc::rr_box {

struct ByteRead {
  std::uint8_t byte = 0;
  boost::system::error_code error;  // timed_out when no byte came within the read time-out
};

class BoxPort {
 public:
  virtual ~BoxPort() = default;
  // Writes every byte or fails; a line that does not take them within the time-out gives
  // timed_out, never a short write.
  virtual boost::system::error_code write(std::string_view bytes) = 0;
  // One byte, waiting at most the read time-out.
  virtual ByteRead read_byte() = 0;
  virtual boost::system::error_code set_read_timeout(std::chrono::milliseconds timeout) = 0;
  // Takes whatever the line holds at this moment (bytes already received, and those that
  // arrive within a few milliseconds) without waiting for more, and returns it.
  virtual std::string discard_input() = 0;
  // Waits until what was written has been sent.
  virtual boost::system::error_code flush() = 0;
  virtual boost::system::error_code set_dtr(bool high) = 0;
  // True when the error says the device is gone (unplugged, hung up).
  virtual bool gone(const boost::system::error_code& ec) const = 0;
};

using BoxPortOpener =
    std::function<common::Result<std::unique_ptr<BoxPort>>(const std::string& name, std::uint32_t baud)>;

// Opens a real line with port::open_serial_port (exclusive, raw, 8N1, DTR raised, 100 ms
// read time-out). Errors are those of port::open_serial_port.
common::Result<std::unique_ptr<BoxPort>> open_box_port(const std::string& name, std::uint32_t baud);

// The error text of an I/O error in the box's log records and error texts.
std::string box_io_error_text(const boost::system::error_code& ec);

}  // namespace norvoc::rr_box
