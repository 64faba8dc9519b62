#include "norvoc/rr_usb_box_address.hpp"
#include "norvoc/run.hpp"

int main(int argc, char** argv) {
  return norvoc::converter_main(
      common::DecoderKind::rr, [] { return norvoc::rr_usb_box_address(); }, argc, argv);
}
