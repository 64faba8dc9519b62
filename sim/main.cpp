#include "common/platform.hpp"
#include "sim/run.hpp"

// The arguments in UTF-8 (read wide on Windows), so any folder name arrives whole.
int main(int argc, char** argv) {
  common::platform::Utf8Args args(argc, argv);
  return sim::sim_main(args.argc(), args.argv());
}
