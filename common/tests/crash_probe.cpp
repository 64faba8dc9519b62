// A small program for the crash hook tests: it installs the hooks the way a converter does
// and then lets an exception escape.
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/panic.hpp"
#include "logs/log.hpp"

namespace {

[[noreturn]] void read_command_line() { throw std::runtime_error("bad start"); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  common::install_crash_report_hook("norvoc_probe");
  if (mode == "crash") read_command_line();
  if (mode == "crash-panic") common::panic("value was 42");
  if (mode == "late") {
    logs::init_logger(false, false);
    common::install_panic_log_hook();
    throw std::out_of_range("late failure");
  }
  return 0;
}
