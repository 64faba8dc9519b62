#include <cstdio>

#include "common/stop_signals.hpp"
#include "logs/log.hpp"
#include "sim/cli.hpp"
#include "sim/run.hpp"

namespace sim {

int sim_main(int argc, char** argv) {
  // A write to a client that has gone must give an error, never end the process.
  common::ignore_broken_pipes();
  auto outcome = sim_params(argc, argv);
  int code = 0;
  if (outcome.exit_code) {
    code = *outcome.exit_code;
  } else if (outcome.error) {
    logs::write_stderr(error_line(*outcome.error));
    code = 1;
  } else {
    code = run_simulator(*outcome.params);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace sim
