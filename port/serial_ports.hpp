#pragma once
// The machine's serial ports, with their USB identity where they have one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace port {

struct SerialPortInfo {
  std::string name;                       // COM5, /dev/ttyUSB0
  std::string description;                // free text from the platform, possibly empty
  bool usb = false;                       // true for a USB serial adapter
  std::optional<std::uint16_t> usb_vid;   // USB vendor id, only for USB ports
  std::optional<std::uint16_t> usb_pid;   // USB product id, only for USB ports
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool operator==(const SerialPortInfo&) const = default;
};

// One-line form for the debug log: name, type and the USB identity.
std::string serial_port_info_text(const SerialPortInfo& info);
std::string serial_port_list_text(const std::vector<SerialPortInfo>& ports);

// Lists the serial ports the platform knows, in its order. Pseudo-terminals are not listed.
// Error: the listing error's detailed form (its kind and description).
common::Result<std::vector<SerialPortInfo>> list_serial_ports();

}  // namespace port
