#include <csignal>
#include <cstdio>
#include <iostream>

#include "logs/log.hpp"
#include "sim/cli.hpp"
#include "sim/run.hpp"

namespace sim {
namespace {

// A write to a client that has gone must give an error, never end the process.
void ignore_broken_pipe_signal() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace

int sim_main(int argc, char** argv) {
  ignore_broken_pipe_signal();
  auto outcome = sim_params(argc, argv);
  int code = 0;
  if (outcome.exit_code) {
    code = *outcome.exit_code;
  } else if (outcome.error) {
    std::cerr << error_line(*outcome.error) << std::flush;
    code = 1;
  } else {
    code = run_simulator(*outcome.params);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace sim
