#pragma once
// A fixed clock and a scripted random source for exact tests.

#include <deque>
#include <mutex>

#include "sim/clock.hpp"

namespace sim::testing {

class FixedClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point steady{};
  std::int64_t offset = 0;
  std::chrono::system_clock::time_point now() override { return wall; }
  std::chrono::steady_clock::time_point steady_now() override { return steady; }
  std::int64_t utc_offset_seconds(std::chrono::system_clock::time_point) override { return offset; }
};

// Returns the scripted values in order (each taken modulo the range), then the low bound.
class ScriptedRandom : public Random {
 public:
  std::deque<std::uint64_t> values;
  std::uint64_t uniform(std::uint64_t from, std::uint64_t to) override {
    std::lock_guard lock(mu_);
    if (values.empty()) return from;
    const auto v = values.front();
    values.pop_front();
    return from + v % (to - from);
  }
  std::size_t index(std::size_t n) override {
    return static_cast<std::size_t>(uniform(0, n));
  }

 private:
  std::mutex mu_;
};

}  // namespace sim::testing
