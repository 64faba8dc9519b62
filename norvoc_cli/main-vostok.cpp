#include "norvoc/address_providers.hpp"
#include "norvoc/run.hpp"

int main(int argc, char** argv) {
  return norvoc::converter_main(common::DecoderKind::vostok, norvoc::vostok_address, argc, argv);
}
