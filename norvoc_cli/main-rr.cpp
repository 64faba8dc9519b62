#include <stdexcept>

#include "norvoc/run.hpp"

int main(int argc, char** argv) {
  return norvoc::converter_main(
      common::DecoderKind::rr,
      []() -> std::optional<std::string> {
        throw std::runtime_error("the USB Timing box lookup is not supported yet");
      },
      argc, argv);
}
