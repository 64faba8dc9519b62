/*
 * Asks libserialport for the machine's ports and copies what it says into plain structs, so that
 * nothing of the library outlives the call. A failed listing becomes an error text; a missing
 * detail of a single port only leaves its field empty. The text functions print the result on one
 * line for the log.
 */
#include "port/serial_ports.hpp"

#include <memory>

#include <fmt/format.h>
#include <libserialport.h>

#include "port/io_error.hpp"

namespace port {
namespace {

// Copies the text, as the library's own string goes when the port list is freed; null means that
// there is no such detail.
std::optional<std::string> text_of(char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

std::string last_error_text() {
  char* msg = sp_last_error_message();
  std::string text = msg != nullptr ? msg : "unknown error";
  // The library allocates the message, so it is freed once copied.
  if (msg != nullptr) sp_free_error_message(msg);
  return text;
}

struct PortListDeleter {
  void operator()(sp_port** list) const { sp_free_port_list(list); }
};

}  // namespace

std::string serial_port_info_text(const SerialPortInfo& info) {
  if (!info.usb) return fmt::format("{{name: {}, type: other, description: {}}}", info.name, info.description);
  // The width of 6 counts the 0x: 1027 prints as 0x0403, and a missing id as 0x0000.
  return fmt::format("{{name: {}, type: usb, vid: {:#06x}, pid: {:#06x}, serial: {}, manufacturer: {}, product: {}}}",
                     info.name, info.usb_vid.value_or(0), info.usb_pid.value_or(0),
                     info.serial_number.value_or("-"), info.manufacturer.value_or("-"),
                     info.product.value_or("-"));
}

std::string serial_port_list_text(const std::vector<SerialPortInfo>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += serial_port_info_text(ports[i]);
  }
  out += "]";
  return out;
}

common::Result<std::vector<SerialPortInfo>> list_serial_ports() {
  sp_port** raw = nullptr;
  const sp_return rc = sp_list_ports(&raw);
  if (rc != SP_OK) {
    // Only SP_ERR_FAIL leaves a system error message to fetch.
    const std::string msg = rc == SP_ERR_FAIL ? last_error_text() : "serial port listing failed";
    return common::make_error(io_detailed_text(rc == SP_ERR_MEM ? "OutOfMemory" : "Uncategorized", msg));
  }
  // Frees the list on each way out, also when a copy throws.
  std::unique_ptr<sp_port*, PortListDeleter> list(raw);
  std::vector<SerialPortInfo> ports;
  // The list ends with a null pointer; with no ports it comes first, and the result is an empty
  // vector.
  for (sp_port** p = raw; *p != nullptr; ++p) {
    SerialPortInfo info;
    info.name = text_of(sp_get_port_name(*p)).value_or("");
    info.description = text_of(sp_get_port_description(*p)).value_or("");
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      info.usb = true;
      int vid = 0;
      int pid = 0;
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        info.usb_vid = static_cast<std::uint16_t>(vid);
        info.usb_pid = static_cast<std::uint16_t>(pid);
      }
      info.serial_number = text_of(sp_get_port_usb_serial(*p));
      info.manufacturer = text_of(sp_get_port_usb_manufacturer(*p));
      info.product = text_of(sp_get_port_usb_product(*p));
    }
    ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace port
