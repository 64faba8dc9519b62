#include "common/platform.hpp"
#include "norvoc/address_providers.hpp"
#include "norvoc/run.hpp"

// The arguments in UTF-8 (read wide on Windows), so any folder name arrives whole.
int main(int argc, char** argv) {
  common::platform::Utf8Args args(argc, argv);
  return norvoc::converter_main(common::DecoderKind::vostok, norvoc::vostok_address, args.argc(), args.argv());
}
