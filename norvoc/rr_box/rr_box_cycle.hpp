#pragma once
// The polling cycle of the USB Timing box loop: once a second ask the box for its passing
// counters, fetch the passings not yet taken, hand them to the record builder; every 100th
// cycle move the box's time reference on by a day once it is more than 24 hours old.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/broadcast.hpp"
#include "common/task.hpp"
#include "norvoc/rr_box/rr_box_io.hpp"
#include "norvoc/rr_box/rr_box_records.hpp"

namespace norvoc::rr_box {

struct CycleState {
  std::uint32_t cycle = 0;  // +1 at the start of every cycle
  std::uint32_t hours = 0;  // the last age of the reference, in whole hours
};

// The counts line "<a>;<b>" (hexadecimal; a missing or unreadable field counts 0) as (b, a).
std::pair<std::uint32_t, std::uint32_t> rr_box_passing_counts(std::string_view line);

// Whole hours from the reference to now; 0 without a reference (with a warning) or when the
// clock reads earlier.
std::uint32_t rr_box_hours_since_reference(const std::optional<std::chrono::system_clock::time_point>& reference,
                                           std::chrono::system_clock::time_point now);

// The PASSINGGET command for the counter: upper-case hexadecimal, at least two digits, LF.
std::string passing_get_command(std::uint64_t counter);

// One cycle, its 1 s pause included. nullopt: go on with the next cycle; else the box loop
// ends with that result (success once the token is seen cancelled).
std::optional<common::TaskResult> rr_box_cycle(BoxLink& link, CycleState& cycle, BoxTimeState& state,
                                               const common::Sender<p3::Passing>& passings);

}  // namespace norvoc::rr_box
