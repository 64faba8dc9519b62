/*
 * Checks how the address of a USB timing box is picked from a list of serial ports. One table goes
 * through both the function that takes the ports and the one that takes a lister; a second test
 * covers a listing that fails.
 */
#include "norvoc/rr_usb_box_address.hpp"

#include <gtest/gtest.h>

#include "norvoc/provider_error.hpp"

namespace {

port::SerialPortInfo usb(std::string name, std::uint16_t vid, std::uint16_t pid) {
  port::SerialPortInfo p;
  p.name = std::move(name);
  p.usb = true;
  p.usb_vid = vid;
  p.usb_pid = pid;
  return p;
}

port::SerialPortInfo native(std::string name) {
  port::SerialPortInfo p;
  p.name = std::move(name);
  return p;
}

TEST(RrUsbBoxAddress, PicksTheFirstBoxElseTheDefaultAddress) {
  struct Case {
    const char* name;
    std::vector<port::SerialPortInfo> ports;
    std::string expected;
  };
  // 1027 and 24577 are 0x0403 and 0x6001, so COM7 and COM3 both match and list order decides, not
  // the name. 24592 is 0x6010, so that row misses on the product alone.
  const Case cases[] = {
      {"no ports", {}, "192.168.0.100"},
      {"two boxes: the first listed", {native("COM1"), usb("COM7", 1027, 24577), usb("COM3", 0x0403, 0x6001)}, "COM7"},
      {"same vendor, other product", {usb("COM5", 1027, 24592)}, "192.168.0.100"},
      {"other vendor, same product", {usb("COM5", 0x1234, 24577)}, "192.168.0.100"},
      {"not a usb port", {native("/dev/ttyS0")}, "192.168.0.100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norvoc::usb_box_address_from(c.ports), c.expected) << c.name;
    auto lister = [&] { return common::Result<std::vector<port::SerialPortInfo>>(c.ports); };
    EXPECT_EQ(norvoc::rr_usb_box_address(lister), c.expected) << c.name;
  }
}

TEST(RrUsbBoxAddress, FailingListingIsFatal) {
  auto lister = [] { return common::Result<std::vector<port::SerialPortInfo>>(common::make_error("Uncategorized: \"no sysfs\"")); };
  // Without a throw, FAIL() is reached; another exception type escapes the catch and fails the
  // test too.
  try {
    (void)norvoc::rr_usb_box_address(lister);
    FAIL() << "no error";
  } catch (const norvoc::ProviderError& e) {
    EXPECT_STREQ(e.what(), "Can't list serial ports Uncategorized: \"no sysfs\"");
  }
}

}  // namespace
