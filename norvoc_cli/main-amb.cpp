#include "norvoc/amb_discovery.hpp"
#include "norvoc/run.hpp"

int main(int argc, char** argv) {
  return norvoc::converter_main(
      common::DecoderKind::amb, [] { return norvoc::amb_discovery(); }, argc, argv);
}
