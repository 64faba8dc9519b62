#include <stdexcept>

#include "norvoc/run.hpp"

int main(int argc, char** argv) {
  return norvoc::converter_main(
      common::DecoderKind::amb,
      []() -> std::optional<std::string> {
        throw std::runtime_error("AMB discovery is not supported yet");
      },
      argc, argv);
}
