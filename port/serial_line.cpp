#include "port/serial_line.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <cerrno>
#endif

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
  return {};
#endif
}

}  // namespace port
