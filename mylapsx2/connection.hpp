#pragma once
// The SDK road of the X2 converter: allocates the library's handles, has the server
// verified, registers the callbacks, connects, subscribes, and pumps the library's message
// queue on the calling thread until the token is cancelled, a callback reports a fatal
// state, or no connection was made within kConnectPumps pump calls. Log target
// "mylaps_x2::sdk::sdk".

#include <cstdint>

#include "common/task.hpp"
#include "mylapsx2/context.hpp"
#include "mylapsx2/params.hpp"
#include "mylapsx2/sdk_api.hpp"

namespace mylapsx2 {

// Pump calls allowed before the connect callback must have come.
inline constexpr std::uint64_t kConnectPumps = 11;
// What each pump call passes: wait for events, and this time-out value.
inline constexpr sdk::ProcessTimeout kPumpTimeout = 1'000'000'000'000;
// Subscription counts.
inline constexpr sdk::Count kLiveTriggerCount = 0xFFFFFFFFu;
inline constexpr sdk::Count kHistoryCount = 100;

// Start of the passing history: `minutes` before `now_us` (microseconds). Saturates at the
// lowest 64-bit time rather than wrapping round to the future.
std::int64_t history_start(std::int64_t now_us, std::uint64_t minutes);

// Runs on the calling thread and never yields. `context` must have its api set and stay
// where it is until the process ends (the library keeps its address). nullopt when the
// token was cancelled from outside; else the error text: "Unable to get sdk handle",
// "Unable to get mta handle", "Unable to get eventdata handle", "verify appliance failed",
// "assertion failed: ..." (a refused subscription), the text asking for -p or -t,
// "Connection timeout", or the fatal state a callback recorded.
common::TaskResult run_x2_sdk(const X2Params& params, X2Context& context);

}  // namespace mylapsx2
