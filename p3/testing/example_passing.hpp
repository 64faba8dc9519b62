#pragma once
// The typical passing of a P3 decoder (decoder id, number, transponder, time, strength, hits
// and the four flags), shared by tests and benchmarks.

#include <cstdint>

#include "p3/passing.hpp"

namespace p3::testing {

inline Passing example_passing(std::uint64_t passing_number = 1234) {
  Passing p;
  p.decoder_id = "0A87E5";
  p.passing_number = passing_number;
  p.transponder = 4711;
  p.rtc_time = "2024-05-01 12:34:56.789";
  p.strength = 117.0;
  p.hits = 23;
  p.low_battery = false;
  p.resend = false;
  p.modified = false;
  p.gps_locked = false;
  return p;
}

}  // namespace p3::testing
