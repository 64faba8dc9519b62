// norvoc_x2: converter for MyLaps X2 timing servers.
#include "common/platform.hpp"
#include "mylapsx2/run.hpp"

// The arguments in UTF-8 (read wide on Windows), so any folder name arrives whole.
int main(int argc, char** argv) {
  common::platform::Utf8Args args(argc, argv);
  return mylapsx2::x2_main(args.argc(), args.argv());
}
