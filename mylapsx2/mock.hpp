#pragma once
// Mock mode: one generated passing a second instead of the SDK, through the same log line
// and the same send as a real passing. Log target "mylaps_x2::mock".

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "mylapsx2/context.hpp"
#include "mylapsx2/params.hpp"
#include "p3/passing.hpp"
#include "sim/clock.hpp"

namespace mylapsx2 {

struct X2MockState {
  std::uint64_t counter = 1;  // number of the next passing; 64 bits, so it never wraps to 0
  std::uint32_t transponder = 232323;
  std::uint32_t loop_value = 55;
  std::int32_t strength_base = 456;
};

// strength_base modulo counter (counter >= 1): 1..4 give 0, 5 gives 1, 457 and up 456.
double mock_strength(const X2MockState& state);

// The passing the mock makes for this state at this instant (local time of the clock).
p3::Passing mock_passing(const X2MockState& state, std::chrono::system_clock::time_point now,
                         std::int64_t utc_offset_seconds);

// Logs "Running in mock mode" and "[Mock] Connection to <user>:********@<host>" and returns
// the mock task: a passing at once, then one every `period`, until the token is cancelled
// (looked at before each passing). Ends with success then, or with an error text when a
// passing can't be sent while the token is not cancelled.
boost::asio::awaitable<common::TaskResult> x2_start_mock(
    const X2Context& context, const X2Params& params, std::shared_ptr<sim::Clock> clock,
    std::chrono::milliseconds period = std::chrono::seconds(1));

}  // namespace mylapsx2
