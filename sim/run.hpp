#pragma once
// The simulator's run: client hub, passing generator, status timer, TCP listener with its accept
// loop and, for AMB with an own address, the discovery responder. The run ends through one
// path: a thread asks for an exit code, the main thread stops every task and returns it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sim/clients.hpp"
#include "sim/clock.hpp"
#include "sim/discovery.hpp"
#include "sim/params.hpp"

namespace sim {

class ExitSignal;

struct RunConfig {
  std::optional<std::uint16_t> tcp_port;  // replaces the decoder kind's port (tests use 0)
  DiscoveryConfig discovery;
  std::shared_ptr<Clock> clock;    // default: the system's
  std::shared_ptr<Random> random;  // default: seeded from the system's entropy
  std::chrono::milliseconds status_period{3000};
  std::size_t worker_threads = 2;
  std::size_t client_queue_capacity = 65536;  // messages one client may fall behind
  // Called with the bound port once clients can connect.
  std::function<void(std::uint16_t)> on_listening;
  // Lets a test end the run; the run requests its own exits on the same signal.
  std::shared_ptr<ExitSignal> exit;
};

// Answers the P3 requests of one AMB client (version and time requests).
Answerer p3_answerer(std::string decoder_id);

// Runs the simulator with checked settings; returns the process exit code: 0 after the last
// passing and the shutdown delay, 1 when a passing can't be made for the decoder kind,
// 101 when the listener or a discovery socket can't be opened.
int run_simulator(const SimParams& settings, RunConfig config = {});

// The program: reads the command line, runs, writes the final error line; returns the exit code.
int sim_main(int argc, char** argv);

}  // namespace sim
