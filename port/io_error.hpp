#pragma once
// The two renderings of an I/O error used in this system's error texts.
//
// Display text: an operating-system error is its words (common::os_error_text: Windows' own
// for Windows and Winsock codes, the C runtime's for errno values) followed by " (os error N)";
// any other error is its own words.
// Detailed form: names what the error carries, for example
//   ConnectionRefused (os error 111: "Connection refused")
//   UnexpectedEof: "End of file"
//   TimedOut

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace port {

// The kind word of an error: ConnectionRefused, TimedOut, Interrupted, ..., Uncategorized.
std::string_view io_kind_name(const boost::system::error_code& ec);

std::string io_display_text(const boost::system::error_code& ec);
std::string io_detailed_text(const boost::system::error_code& ec);

// An error that carries only a kind and a message of its own (no operating-system code).
std::string io_detailed_text(std::string_view kind, std::string_view message);

}  // namespace port
