/*
 * Turns an error code into a short text for display or a detailed one with a kind name. Both forms
 * first ask is_os_error: codes of the system and generic categories are shown with their number,
 * others without it.
 */
#include "ws/io_error.hpp"

#include <fmt/format.h>

namespace ws {
namespace {

bool is_os_error(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

const char* kind_name(const std::error_code& ec) {
  // The default condition maps a platform's own code to a portable one, so the same comparisons
  // serve Windows codes and errno values. On Linux both 13 (EACCES) and 1 (EPERM) end as
  // PermissionDenied.
  const std::error_condition c = ec.default_error_condition();
  if (c == std::errc::address_in_use) return "AddrInUse";
  if (c == std::errc::address_not_available) return "AddrNotAvailable";
  if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted)
    return "PermissionDenied";
  if (c == std::errc::connection_refused) return "ConnectionRefused";
  if (c == std::errc::connection_reset) return "ConnectionReset";
  if (c == std::errc::connection_aborted) return "ConnectionAborted";
  if (c == std::errc::not_connected) return "NotConnected";
  if (c == std::errc::broken_pipe) return "BrokenPipe";
  if (c == std::errc::no_such_file_or_directory) return "NotFound";
  if (c == std::errc::timed_out) return "TimedOut";
  if (c == std::errc::interrupted) return "Interrupted";
  if (c == std::errc::invalid_argument) return "InvalidInput";
  if (c == std::errc::no_space_on_device) return "StorageFull";
  if (c == std::errc::is_a_directory) return "IsADirectory";
  if (c == std::errc::read_only_file_system) return "ReadOnlyFilesystem";
  // Reached by every condition not listed above, so a kind is given for any code.
  return "Uncategorized";
}

}  // namespace

std::string io_error_display(const std::error_code& ec) {
  if (is_os_error(ec)) return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

std::string io_error_detailed(const std::error_code& ec) {
  if (is_os_error(ec)) {
    // Doubled braces are fmt's way to print a single literal brace.
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", ec.value(), kind_name(ec),
                       ec.message());
  }
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(ec), ec.message());
}

}  // namespace ws
