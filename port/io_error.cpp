/*
 * Turns a Boost error code into the words used in logs and messages, either as display text or in
 * a detailed form that starts with a kind word. The kind comes from comparing the code with end of
 * file, then a table of portable conditions, then the name lookup errors, with "Uncategorized" for
 * the rest. Whether the code belongs to the system category decides if its number is shown. The
 * wording itself comes from common::os_error_text in both forms.
 */
#include "port/io_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <fmt/format.h>

#include "common/os_error.hpp"

namespace port {
namespace {

namespace errc = boost::system::errc;

// Looks at the category, not the number: end of file in Asio has a category of its own, so its
// value is not shown as a system error number.
bool is_os_error(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category();
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Escapes only quotes and backslashes, so the closing quote stays recognisable: a"b becomes
    // "a\"b". Line breaks and other control characters pass through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view io_kind_name(const boost::system::error_code& ec) {
  // Asio's own end of file has no counterpart among the conditions in the table, so it is compared
  // directly.
  if (ec == boost::asio::error::eof) return "UnexpectedEof";
  // Compared through the portable conditions so Windows socket codes map the same way.
  struct Entry {
    errc::errc_t cond;
    std::string_view name;
  };
  // Searched from the top, first match wins. Several conditions share a name on purpose:
  // would-block and try-again are one number on some systems and two on others. A cancelled Asio
  // operation is reported as "Interrupted". The names are literals, so the returned view stays
  // valid.
  static constexpr Entry table[] = {
      {errc::connection_refused, "ConnectionRefused"},
      {errc::connection_reset, "ConnectionReset"},
      {errc::connection_aborted, "ConnectionAborted"},
      {errc::not_connected, "NotConnected"},
      {errc::broken_pipe, "BrokenPipe"},
      {errc::timed_out, "TimedOut"},
      {errc::interrupted, "Interrupted"},
      {errc::no_such_file_or_directory, "NotFound"},
      {errc::no_such_device, "NotFound"},
      {errc::permission_denied, "PermissionDenied"},
      {errc::operation_not_permitted, "PermissionDenied"},
      {errc::address_in_use, "AddrInUse"},
      {errc::address_not_available, "AddrNotAvailable"},
      {errc::host_unreachable, "HostUnreachable"},
      {errc::network_unreachable, "NetworkUnreachable"},
      {errc::network_down, "NetworkDown"},
      {errc::operation_would_block, "WouldBlock"},
      {errc::resource_unavailable_try_again, "WouldBlock"},
      {errc::invalid_argument, "InvalidInput"},
      {errc::device_or_resource_busy, "ResourceBusy"},
      {errc::operation_canceled, "Interrupted"},
      {errc::io_error, "Uncategorized"},
  };
  for (const auto& e : table) {
    if (ec == e.cond) return e.name;
  }
  // Name lookup errors are compared by their Asio values, since the portable conditions above have
  // none for them.
  if (ec == boost::asio::error::host_not_found || ec == boost::asio::error::host_not_found_try_again ||
      ec == boost::asio::error::no_data) {
    return "HostNotFound";
  }
  return "Uncategorized";
}

std::string io_display_text(const boost::system::error_code& ec) {
  if (is_os_error(ec)) return fmt::format("{} (os error {})", common::os_error_text(ec), ec.value());
  return common::os_error_text(ec);
}

std::string io_detailed_text(const boost::system::error_code& ec) {
  const auto kind = io_kind_name(ec);
  if (is_os_error(ec)) {
    return fmt::format("{} (os error {}: {})", kind, ec.value(), in_quotes(common::os_error_text(ec)));
  }
  // The kind is already a string view, so this picks the overload with two arguments, which adds
  // the quotes.
  return io_detailed_text(kind, common::os_error_text(ec));
}

std::string io_detailed_text(std::string_view kind, std::string_view message) {
  // Without a message the kind stands alone, as in TimedOut, instead of being followed by a colon
  // and empty quotes.
  if (message.empty()) return std::string(kind);
  return fmt::format("{}: {}", kind, in_quotes(message));
}

}  // namespace port
