/*
 * Picks the address the converter connects to, taking a matching USB port before the fixed network
 * address.
 */
#include "norvoc/rr_usb_box_address.hpp"

#include "norvoc/provider_error.hpp"

namespace norvoc {

std::string usb_box_address_from(const std::vector<port::SerialPortInfo>& ports) {
  for (const auto& p : ports) {
    if (p.usb && p.usb_vid == kUsbBoxVendorId && p.usb_pid == kUsbBoxProductId) return p.name;
  }
  return kRrDefaultAddress;
}

std::optional<std::string> rr_usb_box_address(const SerialPortLister& lister) {
  auto ports = lister();
  // A failed listing stops here, so it is never mistaken for a machine without the box, which gets
  // the default address.
  if (!ports) throw ProviderError("Can't list serial ports " + ports.error());
  return usb_box_address_from(*ports);
}

std::optional<std::string> rr_usb_box_address() { return rr_usb_box_address(&port::list_serial_ports); }

}  // namespace norvoc
