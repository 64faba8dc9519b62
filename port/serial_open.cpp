/*
 * Opens a serial port and hands it over ready for use, or returns an error text. The order is
 * open, claim, configure, raise DTR, list the machine's ports; a failure in one of these ends the
 * call, except for DTR. The small text functions serve the debug lines, which show what the port
 * reports after it was set.
 */
#include "port/serial_open.hpp"

#include <fmt/format.h>

#include "logs/log.hpp"
#include "port/io_error.hpp"
#include "port/serial_line.hpp"
#include "port/serial_ports.hpp"

namespace port {
namespace {

constexpr std::string_view kSerialOpenTarget = "port::port_serial";

using boost::asio::serial_port_base;

common::Error init_error(const std::string& name, const boost::system::error_code& ec) {
  return common::make_error(fmt::format("Serial port init error: {}: {}", name, io_display_text(ec)));
}

std::string_view flow_text(serial_port_base::flow_control::type t) {
  switch (t) {
    case serial_port_base::flow_control::none: return "None";
    case serial_port_base::flow_control::software: return "Software";
    case serial_port_base::flow_control::hardware: return "Hardware";
  }
  // Reached only for a value outside the enumerators; with no default case, compilers can warn
  // when one is added.
  return "?";
}

std::string_view parity_text(serial_port_base::parity::type t) {
  switch (t) {
    case serial_port_base::parity::none: return "None";
    case serial_port_base::parity::odd: return "Odd";
    case serial_port_base::parity::even: return "Even";
  }
  return "?";
}

std::string_view stop_text(serial_port_base::stop_bits::type t) {
  switch (t) {
    case serial_port_base::stop_bits::one: return "One";
    case serial_port_base::stop_bits::onepointfive: return "OnePointFive";
    case serial_port_base::stop_bits::two: return "Two";
  }
  return "?";
}

// What the open port reports of itself, read back from the line.
std::string settings_text(boost::asio::serial_port& port, const std::string& name) {
  serial_port_base::baud_rate baud;
  serial_port_base::character_size bits;
  serial_port_base::flow_control flow;
  serial_port_base::parity parity;
  serial_port_base::stop_bits stop;
  // Shared by the five calls and not looked at: an option that can't be read keeps its default,
  // such as a baud rate of 0.
  boost::system::error_code ec;
  port.get_option(baud, ec);
  port.get_option(bits, ec);
  port.get_option(flow, ec);
  port.get_option(parity, ec);
  port.get_option(stop, ec);
  return fmt::format("{} {}/{}/{}/{} {} async", name, baud.value(), bits.value(), flow_text(flow.value()),
                     parity_text(parity.value()), stop_text(stop.value()));
}

}  // namespace

common::Result<boost::asio::serial_port> open_serial_port(const boost::asio::any_io_executor& executor,
                                                          const std::string& name, std::uint32_t baud) {
  boost::asio::serial_port port(executor);
  boost::system::error_code ec;
  port.open(name, ec);
  if (ec) return init_error(name, ec);
  // Claimed before any setting is changed, so that a line held by another program isn't
  // reconfigured under it.
  ec = claim_exclusive(port);
  if (ec) return init_error(name, ec);
  port.set_option(serial_port_base::baud_rate(baud), ec);
  // Each step runs only while `ec` is clear, so the first failure is the one reported.
  if (!ec) port.set_option(serial_port_base::character_size(8), ec);
  if (!ec) port.set_option(serial_port_base::parity(serial_port_base::parity::none), ec);
  if (!ec) port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one), ec);
  if (!ec) port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), ec);
  if (ec) return init_error(name, ec);
  (void)raise_dtr(port);  // pseudo-terminals and some adapters have no DTR line

  // Listing is part of opening, whatever the log level: when it fails, so does the call.
  auto ports = list_serial_ports();
  if (!ports) {
    port.close(ec);
    return common::make_error("Can't list ports " + ports.error());
  }
  // Tested first so that the texts and the queries to the port are skipped when debug logging is
  // off.
  if (logs::enabled(logs::Level::Debug, kSerialOpenTarget)) {
    logs::debug(kSerialOpenTarget, "Ports {}", serial_port_list_text(*ports));
    logs::debug(kSerialOpenTarget, "Serial port {}", settings_text(port, name));
  }
  return common::Result<boost::asio::serial_port>(std::move(port));
}

}  // namespace port
