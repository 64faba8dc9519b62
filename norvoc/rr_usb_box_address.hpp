#pragma once
// Address provider of the RaceResult converter: the serial port of a RaceResult USB Timing
// box when one is plugged in, else the default network address of a RaceResult decoder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "port/serial_ports.hpp"

namespace norvoc {

inline constexpr std::uint16_t kUsbBoxVendorId = 0x0403;   // 1027
inline constexpr std::uint16_t kUsbBoxProductId = 0x6001;  // 24577
inline constexpr const char* kRrDefaultAddress = "192.168.0.100";

// The name of the first USB port (in listing order) with the box's vendor and product id,
// else kRrDefaultAddress.
std::string usb_box_address_from(const std::vector<port::SerialPortInfo>& ports);

using SerialPortLister = std::function<common::Result<std::vector<port::SerialPortInfo>>()>;

// Lists the ports with `lister` and picks as usb_box_address_from does. Never none.
// A failing listing throws ProviderError "Can't list serial ports <error>".
std::optional<std::string> rr_usb_box_address(const SerialPortLister& lister);

// The AddressProvider of norvoc_rr: lists the machine's serial ports.
std::optional<std::string> rr_usb_box_address();

}  // namespace norvoc
