#pragma once
// Words for the operating system's error codes. Windows has two numberings that share
// numbers: the C runtime's errno (13 is EACCES, "Permission denied") and Windows' own codes of
// GetLastError and Winsock (13 is ERROR_INVALID_DATA, 10048 WSAEADDRINUSE). Each code is
// worded in its own numbering; on POSIX both are errno.
//
// The texts of both numberings are UTF-8, one line, without a final period, and never empty.

#include <string>

#include <boost/system/error_code.hpp>

namespace common {

// The C runtime's words for an errno value, e.g. "Permission denied". Where the runtime knows
// none (Windows' C runtime has no words for its socket codes from EADDRINUSE on), the usual
// POSIX words; "Unknown error" for a code nobody knows.
std::string crt_error_text(int errno_value);

// The system's words for one of its own codes: on Windows a GetLastError or Winsock code,
// worded by Windows in the user's language ("Access is denied"); where Windows (or Wine) has
// no words for it, those of the C runtime code it corresponds to, else "Unknown error". On
// POSIX the same as crt_error_text.
std::string system_error_text(int code);

// The words for an error code by its category: system_category through system_error_text,
// generic_category (errno values) through crt_error_text, any other its own message.
std::string os_error_text(const boost::system::error_code& ec);

// The code of the last failed C runtime file call (open, write, ...) of this thread. On Windows
// the runtime keeps the Windows code it was given (ERROR_SHARING_VIOLATION, ERROR_DISK_FULL),
// which says more than the errno it maps it to: that one, in system_category, when the runtime
// had one; else errno in generic_category. Call reset_crt_file_error() before the call.
void reset_crt_file_error();
boost::system::error_code last_crt_file_error();

}  // namespace common
