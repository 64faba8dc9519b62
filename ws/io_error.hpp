#pragma once
// Texts of operating-system errors as this system writes them in logs and error texts.

#include <string>
#include <system_error>

namespace ws {

// Display text: the system's message and " (os error N)", e.g.
// "No such file or directory (os error 2)". Errors that are not system errors give
// their message alone.
std::string io_error_display(const std::error_code& ec);

// Detailed form: names the code, its kind and the message, e.g.
// Os { code: 98, kind: AddrInUse, message: "Address already in use" }.
std::string io_error_detailed(const std::error_code& ec);

}  // namespace ws
