#pragma once
// Time and chance as the simulator sees them, injectable so that tests are exact.
// Implementations must be safe to call from the generator and status-timer threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Offset of local time from UTC, in seconds, at that instant (+7200 for UTC+2).
  virtual std::int64_t utc_offset_seconds(std::chrono::system_clock::time_point at) = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [from, to); callers guarantee from < to.
  virtual std::uint64_t uniform(std::uint64_t from, std::uint64_t to) = 0;
  // Uniform index in [0, n); callers guarantee n > 0.
  virtual std::size_t index(std::size_t n) = 0;
};

// The machine's clocks and local time zone.
std::shared_ptr<Clock> system_clock_source();
// A Mersenne twister seeded from the system's entropy source.
std::shared_ptr<Random> default_random();

// RFC 3339 text of the instant in the given offset: date, "T", time to the second, a fraction
// only when non-zero (3, 6 or 9 digits, the fewest that are exact), then "+HH:MM"/"-HH:MM"
// ("+00:00" for zero, never "Z").
std::string rfc3339_text(std::chrono::system_clock::time_point at, std::int64_t offset_seconds);

}  // namespace sim
