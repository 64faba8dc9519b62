#include "common/platform.hpp"
#include "norvoc/amb_discovery.hpp"
#include "norvoc/run.hpp"

// The arguments in UTF-8 (read wide on Windows), so any folder name arrives whole.
int main(int argc, char** argv) {
  common::platform::Utf8Args args(argc, argv);
  return norvoc::converter_main(
      common::DecoderKind::amb, [] { return norvoc::amb_discovery(); }, args.argc(), args.argv());
}
