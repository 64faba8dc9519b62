#include "common/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <boost/system/error_category.hpp>

#ifdef _WIN32
#include <windows.h>

#include "common/platform.hpp"
#endif

namespace common {
namespace {

constexpr std::string_view kUnknown = "Unknown error";

// One line without the final period: Windows ends its texts with ".\r\n".
std::string tidy(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

#ifdef _WIN32
// Words for the errno values of MinGW's <errno.h> from EADDRINUSE on, which Windows' C
// runtime (msvcrt) can't word; the wording is the usual POSIX one.
const char* posix_supplement_text(int code) {
  switch (code) {
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case EALREADY: return "Operation already in progress";
    case EBADMSG: return "Bad message";
    case ECANCELED: return "Operation canceled";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case EDESTADDRREQ: return "Destination address required";
    case EHOSTUNREACH: return "No route to host";
    case EIDRM: return "Identifier removed";
    case EINPROGRESS: return "Operation now in progress";
    case EISCONN: return "Transport endpoint is already connected";
    case ELOOP: return "Too many levels of symbolic links";
    case EMSGSIZE: return "Message too long";
    case ENETDOWN: return "Network is down";
    case ENETRESET: return "Network dropped connection on reset";
    case ENETUNREACH: return "Network is unreachable";
    case ENOBUFS: return "No buffer space available";
    case ENODATA: return "No data available";
    case ENOLINK: return "Link has been severed";
    case ENOMSG: return "No message of desired type";
    case ENOPROTOOPT: return "Protocol not available";
    case ENOSR: return "Out of streams resources";
    case ENOSTR: return "Device not a stream";
    case ENOTCONN: return "Transport endpoint is not connected";
    case ENOTRECOVERABLE: return "State not recoverable";
    case ENOTSOCK: return "Socket operation on non-socket";
    case ENOTSUP: return "Operation not supported";
    case EOPNOTSUPP: return "Operation not supported";
    case EOVERFLOW: return "Value too large for defined data type";
    case EOWNERDEAD: return "Owner died";
    case EPROTO: return "Protocol error";
    case EPROTONOSUPPORT: return "Protocol not supported";
    case EPROTOTYPE: return "Protocol wrong type for socket";
    case ETIME: return "Timer expired";
    case ETIMEDOUT: return "Connection timed out";
    case ETXTBSY: return "Text file busy";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    default: return nullptr;
  }
}

// Windows' own text for the code, in the user's language; empty when it has none.
std::string windows_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const DWORD size = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                                    reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (size == 0 || buffer == nullptr) return {};
  std::string text = platform::wide_to_utf8(std::wstring_view(buffer, size));
  LocalFree(buffer);
  return tidy(std::move(text));
}
#endif

}  // namespace

std::string crt_error_text(int errno_value) {
#ifdef _WIN32
  // msvcrt's strerror keeps its text in a buffer of the calling thread.
  std::string text = tidy(std::strerror(errno_value));
  if (text.empty() || text == kUnknown) {
    if (const char* own = posix_supplement_text(errno_value)) return own;
    return std::string(kUnknown);
  }
  return text;
#else
  // The standard library words it through the thread-safe strerror_r.
  std::string text = tidy(std::generic_category().message(errno_value));
  return text.empty() ? std::string(kUnknown) : text;
#endif
}

std::string system_error_text(int code) {
#ifdef _WIN32
  if (std::string text = windows_text(code); !text.empty()) return text;
  // Wine has no words for many codes (WSAEADDRINUSE, WSAETIMEDOUT, ...): those of the C runtime
  // code that Boost maps the code to.
  const auto condition = boost::system::error_code(code, boost::system::system_category()).default_error_condition();
  if (condition.category() == boost::system::generic_category() && condition.value() != 0) {
    return crt_error_text(condition.value());
  }
  return std::string(kUnknown);
#else
  return crt_error_text(code);
#endif
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return system_error_text(ec.value());
  if (ec.category() == boost::system::generic_category()) return crt_error_text(ec.value());
  return ec.message();
}

void reset_crt_file_error() {
#ifdef _WIN32
  _doserrno = 0;
#endif
  errno = 0;
}

boost::system::error_code last_crt_file_error() {
#ifdef _WIN32
  if (const unsigned long windows_code = _doserrno; windows_code != 0) {
    return {static_cast<int>(windows_code), boost::system::system_category()};
  }
  return {errno, boost::system::generic_category()};
#else
  return {errno, boost::system::system_category()};
#endif
}

}  // namespace common
