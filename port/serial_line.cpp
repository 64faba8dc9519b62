/*
 * Wraps a few platform calls on the native handle of an Asio serial port: the DTR line, an
 * exclusive claim, waiting for output, and the sorting of errors into a lost device and others.
 * The calls exist in a Windows and a POSIX form and return an empty error code on success.
 * Failures carry the system category, the one in which `serial_line_gone` looks up platform codes.
 */
#include "port/serial_line.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <cerrno>
#endif

#include <boost/asio/error.hpp>

namespace port {

boost::system::error_code raise_dtr(boost::asio::serial_port& port) {
#if defined(_WIN32)
  if (!EscapeCommFunction(port.native_handle(), SETDTR)) {
    return {static_cast<int>(GetLastError()), boost::system::system_category()};
  }
  return {};
#else
  int bits = TIOCM_DTR;
  if (::ioctl(port.native_handle(), TIOCMBIS, &bits) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
#endif
}

boost::system::error_code claim_exclusive(boost::asio::serial_port& port) {
#if defined(_WIN32)
  (void)port;
  return {};
#else
  if (::ioctl(port.native_handle(), TIOCEXCL) != 0) {
    return {errno, boost::system::system_category()};
  }
  // Root passes TIOCEXCL by; the advisory lock holds for root too. It ends with the last
  // close of this open. A line already locked is reported as busy, like a refused open; where
  // the platform can't lock the device at all, TIOCEXCL alone has to do.
  if (::flock(port.native_handle(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // LOCK_NB makes a held lock fail at once instead of waiting for its holder to close.
    return {EBUSY, boost::system::system_category()};
  }
  return {};
#endif
}

boost::system::error_code set_dtr(boost::asio::serial_port& port, bool high) {
#if defined(_WIN32)
  if (!EscapeCommFunction(port.native_handle(), high ? SETDTR : CLRDTR)) {
    return {static_cast<int>(GetLastError()), boost::system::system_category()};
  }
  return {};
#else
  int bits = TIOCM_DTR;
  // TIOCMBIS sets and TIOCMBIC clears just the bits in the mask, so RTS keeps its state.
  if (::ioctl(port.native_handle(), high ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
#endif
}

boost::system::error_code drain_output(boost::asio::serial_port& port) {
#if defined(_WIN32)
  if (!FlushFileBuffers(port.native_handle())) {
    return {static_cast<int>(GetLastError()), boost::system::system_category()};
  }
  return {};
#else
  // Blocks the calling thread until the output is out. A signal can break the wait off early, and
  // then it starts again.
  while (::tcdrain(port.native_handle()) != 0) {
    if (errno != EINTR) return {errno, boost::system::system_category()};
  }
  return {};
#endif
}

bool serial_line_gone(const boost::system::error_code& ec) {
  if (!ec) return false;
  if (ec == boost::asio::error::eof || ec == boost::system::errc::broken_pipe) return true;
  // Numbers mean something only within their category, so the switch sees system codes alone; end
  // of file has an Asio category and had to be tested before.
  if (ec.category() != boost::system::system_category()) return false;
#if defined(_WIN32)
  switch (ec.value()) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
      return true;
    default:
      return false;
  }
#else
  switch (ec.value()) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
      return true;
    default:
      return false;
  }
#endif
}

}  // namespace port
