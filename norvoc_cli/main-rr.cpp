#include "common/platform.hpp"
#include "norvoc/rr_usb_box_address.hpp"
#include "norvoc/run.hpp"

// The arguments in UTF-8 (read wide on Windows), so any folder name arrives whole.
int main(int argc, char** argv) {
  common::platform::Utf8Args args(argc, argv);
  return norvoc::converter_main(
      common::DecoderKind::rr, [] { return norvoc::rr_usb_box_address(); }, args.argc(), args.argv());
}
