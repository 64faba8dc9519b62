#pragma once
// The passing generator: one passing per number of the configured range, in ascending order,
// each sent to every client, each followed by a random pause. The end of the range is the
// normal end of a simulator run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "p3/passing.hpp"
#include "sim/clock.hpp"
#include "sim/params.hpp"

namespace sim {

class ClientHub;
class ExitSignal;

// How long the generator and the status timer wait for a client whose queue is full before
// cutting it off.
inline constexpr std::chrono::milliseconds kClientWait{5000};

// Sends one message of the generator or the status timer to every client, waiting up to
// kClientWait (one deadline for all) for clients whose queue is full; warns, naming it, for each
// client cut off.
void publish_waiting(ClientHub& hub, std::vector<std::uint8_t> bytes);

class PassingGenerator {
 public:
  // Takes its own copy of the settings; `start` is fixed now.
  PassingGenerator(SimParams settings, std::shared_ptr<Clock> clock, std::shared_ptr<Random> random);

  // The next passing, or none once the last number of the range has been made. A range that
  // ends at the top of the 64-bit range ends there; it never wraps.
  std::optional<p3::Passing> next_passing();

  std::chrono::steady_clock::time_point start() const { return start_; }
  const SimParams& settings() const { return settings_; }

 private:
  SimParams settings_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Random> random_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t current_;
  bool done_ = false;
};

// The pause before the next passing: uniform in [from, to) milliseconds, or exactly `from`
// when both bounds are equal. Logs "Delay ms: {}".
std::chrono::milliseconds passing_delay(const SimParams& settings, Random& random);

// The generator loop, run on a thread of its own: makes, logs, publishes and paces every
// passing, then logs the end, sleeps the shutdown delay and requests exit code 0 (1 for a
// decoder kind that can't produce a passing). Returns early when another exit is requested.
void passing_generator_loop(const SimParams& settings, ClientHub& hub, ExitSignal& exit,
                            std::shared_ptr<Clock> clock, std::shared_ptr<Random> random);

}  // namespace sim
