/*
 * Runs one SDK session from allocation to the end of the message pump. run_x2_sdk allocates the
 * handles, verifies the appliance, connects, subscribes to the chosen record types and then pumps
 * messages until the token is cancelled, a callback records a fatal reason or no connection
 * appears in time. The callbacks work on the same X2Context, passed as user data, so it must stay
 * alive while the SDK can call them.
 */
#include "mylapsx2/connection.hpp"

#include <limits>
#include <string>

#include "logs/log.hpp"
#include "mylapsx2/callbacks.hpp"

namespace mylapsx2 {
namespace {

constexpr const char* kConnectionTarget = "mylaps_x2::sdk::sdk";
constexpr std::int64_t kMinuteUs = 60'000'000;

std::string refused(const char* handle, const char* type, sdk::Count count) {
  return std::string("assertion failed: mta_eventdata_subscribe(") + handle + ", " + type + ", " +
         std::to_string(count) + ", false)";
}

}  // namespace

// Goes back the given minutes from now_us, clamped to the lowest 64-bit value instead of
// overflowing. For now_us 90,000,000 and 2 minutes it returns -30,000,000.
std::int64_t history_start(std::int64_t now_us, std::uint64_t minutes) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  // now_us - minutes * kMinuteUs >= lowest  <=>  minutes <= (now_us - lowest) / kMinuteUs,
  // with now_us - lowest computed in unsigned arithmetic (it is at most 2^64 - 1).
  const auto room = static_cast<std::uint64_t>(now_us) - static_cast<std::uint64_t>(lowest);
  if (minutes > room / static_cast<std::uint64_t>(kMinuteUs)) return lowest;
  // Unsigned subtraction wraps where signed would overflow, and the check above ensures that the
  // result fits once cast back.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now_us) -
                                   minutes * static_cast<std::uint64_t>(kMinuteUs));
}

// Returns a text for a failure and nullopt after a cancellation. context.api must be set
// beforehand, as it is dereferenced unchecked.
common::TaskResult run_x2_sdk(const X2Params& params, X2Context& context) {
  const sdk::Api& api = *context.api;
  void* const user_data = &context;

  const sdk::SdkHandle sdk_handle = api.mdp_sdk_alloc("norvoc-x2", user_data);
  if (sdk_handle == nullptr) return std::string("Unable to get sdk handle");
  const sdk::MtaHandle mta = api.mta_handle_alloc(sdk_handle, user_data);
  if (mta == nullptr) return std::string("Unable to get mta handle");
  const sdk::EventDataHandle live = api.mta_eventdata_handle_alloc_live_with_resend(mta, 0, user_data);
  if (live == nullptr) return std::string("Unable to get eventdata handle");

  // The handler is registered before the call that can trigger it, as with connecting below;
  // otherwise early events could be missed.
  api.mdp_sdk_notify_verify_appliance(sdk_handle, x2_on_verify_appliance);
  if (api.mdp_sdk_appliance_verify(sdk_handle, params.hostname.c_str()) == 0) {
    return std::string("verify appliance failed");
  }

  api.mta_notify_connectionstate(mta, x2_on_connection_state);
  api.mta_notify_connect(mta, x2_on_connect);
  api.mta_connect(mta, params.hostname.c_str(), params.username.c_str(), params.password.c_str(), 1);
  logs::debug(kConnectionTarget, "Connecting {}...", params.hostname);

  if (params.log_passing_triggers) {
    api.mta_notify_passingtrigger(live, x2_on_passing_trigger);
    if (api.mta_eventdata_subscribe(live, sdk::kRecordPassingTrigger, kLiveTriggerCount, 0) == 0) {
      return refused("live", "MTAEVENTDATA__mtaPassingTrigger", kLiveTriggerCount);
    }
  }
  if (params.log_passings) {
    api.mta_notify_passing(live, x2_on_passing);
    const sdk::TimeUs now = api.mta_time_get_utc(mta);
    // With 0 history minutes start is simply the SDK's current time.
    const sdk::TimeUs start = history_start(now, params.log_passing_history_mins);
    const sdk::EventDataHandle history =
        api.mta_eventdata_handle_alloc_live_with_resend(mta, start, user_data);
    if (history == nullptr) return std::string("Unable to get eventdata handle");
    if (api.mta_eventdata_subscribe(history, sdk::kRecordPassing, kHistoryCount, 0) == 0) {
      return refused("history", "MTAEVENTDATA__mtaPassing", kHistoryCount);
    }
    api.mta_notify_passing(history, x2_on_passing);
    if (api.mta_eventdata_subscribe(history, sdk::kRecordPassingTrigger, kHistoryCount, 0) == 0) {
      return refused("history", "MTAEVENTDATA__mtaPassingTrigger", kHistoryCount);
    }
  }
  if (!params.log_passings && !params.log_passing_triggers) {
    return std::string(
        "Collecting of 'passing' or 'passing_trigger' must be selected to continue (-p or -t)");
  }
  logs::info(kConnectionTarget,
             "Ready for loops, 'passing': {}, 'passing triggers': {}, request passing history of {} mins",
             params.log_passings, params.log_passing_triggers, params.log_passing_history_mins);

  std::uint64_t pumps = 0;
  for (;;) {
    if (context.token.is_cancelled()) return std::nullopt;
    api.mdp_sdk_messagequeue_process(sdk_handle, 1, kPumpTimeout);
    // Checked straight after the pump, before the token: callbacks set fatal and cancel together,
    // so the next round's token test would otherwise return nullopt and lose the reason.
    if (context.fatal) return context.fatal;
    ++pumps;
    // The limit counts pumps, not clock time, and no longer applies once x2_on_connect has set
    // connected.
    if (pumps >= kConnectPumps && !context.connected) return std::string("Connection timeout");
  }
}

}  // namespace mylapsx2
