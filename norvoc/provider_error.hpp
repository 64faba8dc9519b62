#pragma once
// The error an address provider throws when the program can't go on (a discovery port that
// can't be opened, the serial ports that can't be listed, standard input that can't be read).
// `run_converter` ends the run with its text as the run's error (exit code 1).

#include <stdexcept>
#include <string>

namespace norvoc {

class ProviderError : public std::runtime_error {
 public:
  explicit ProviderError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace norvoc
