/*
 * Supplies the real time and random sources behind the Clock and Random interfaces, and formats
 * instants as RFC 3339 text. The random source locks around its engine because every draw changes
 * it; the clock keeps no state and needs no lock. Formatting adds the offset first and then splits
 * the result into date and time of day with integer arithmetic.
 */
#include "sim/clock.hpp"

#include <ctime>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "p3/local_time.hpp"

namespace sim {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t utc_offset_seconds(std::chrono::system_clock::time_point at) override {
    // Falls back to UTC when no offset can be determined for the instant.
    return p3::utc_offset_at(std::chrono::system_clock::to_time_t(at)).value_or(0);
  }
};

class TwisterRandom final : public Random {
 public:
  TwisterRandom() : engine_(std::random_device{}()) {}
  std::uint64_t uniform(std::uint64_t from, std::uint64_t to) override {
    std::lock_guard lock(mu_);
    // The standard distribution includes both ends, hence `to - 1`: uniform(1, 4) draws 1, 2 or 3.
    // Equal bounds would break its precondition.
    return std::uniform_int_distribution<std::uint64_t>(from, to - 1)(engine_);
  }
  std::size_t index(std::size_t n) override {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

// Civil date of a day count since 1970-01-01 (64-bit throughout).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts days from 0000-03-01, so a leap day falls at the end of its year. Day 0 becomes 719468:
  // era 4, year of era 369, day of year 306, which gives January 1.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1969 becomes 1970 for day 0.
  if (m <= 2) ++y;
}

}  // namespace

std::shared_ptr<Clock> system_clock_source() { return std::make_shared<SystemClock>(); }
std::shared_ptr<Random> default_random() { return std::make_shared<TwisterRandom>(); }

std::string rfc3339_text(std::chrono::system_clock::time_point at, std::int64_t offset_seconds) {
  using namespace std::chrono;
  const std::int64_t ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so instants before 1970 need a borrow: -1 ns becomes second -1
  // with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  secs += offset_seconds;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // The same borrow for days: second -1 becomes 23:59:59 of day -1.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  // The sign is written separately because the hour alone can lose it: -1800 must give -00:30.
  const std::int64_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  return out;
}

}  // namespace sim
