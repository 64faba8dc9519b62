/*
 * Runs run_x2_sdk against the fake SDK and checks three things: the calls it makes and their
 * order, how many pump calls it takes, and the text it returns. An empty result means the run was
 * ended by cancellation; a text names the failure. The script decides which call fails and what
 * each pump call plays, so a run's length is counted in pump calls and not in time. A run has two
 * phases, setup and pumping, and setup_calls() cuts the call log between them.
 */
#include "mylapsx2/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "logs/log.hpp"
#include "mylapsx2/tests/x2_test_support.hpp"

namespace mylapsx2 {
namespace {

using fake::FakeEvent;
using fake::FakeScript;
using testing::Harness;

X2Params params(bool passings, bool triggers, std::uint64_t minutes = 0) {
  X2Params p;
  p.hostname = "x2.local";
  p.username = "timer";
  p.password = "s3cret";
  p.log_passings = passings;
  p.log_passing_triggers = triggers;
  p.log_passing_history_mins = minutes;
  return p;
}

FakeEvent connect_event() {
  FakeEvent e;
  e.type = FakeEvent::Type::Connect;
  e.value = 1;
  return e;
}

FakeEvent action(std::function<void()> fn) {
  FakeEvent e;
  e.type = FakeEvent::Type::Action;
  e.action = std::move(fn);
  return e;
}

// The calls up to the first pump call.
std::vector<std::string> setup_calls() {
  auto calls = fake::calls();
  const auto pump = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.rfind("mdp_sdk_messagequeue_process", 0) == 0;
  });
  // If nothing was pumped, the search gives end() and the whole log is kept, which the "neither"
  // case relies on.
  calls.erase(pump, calls.end());
  // Only the calls the sequence makes itself, not those of the verify callback.
  std::erase_if(calls, [](const std::string& c) { return c.rfind("mdp_version_to_string", 0) == 0; });
  return calls;
}

// The part of the setup that doesn't depend on the choice of records. The live handle is allocated
// first and so is ev1 in the log; the appliance is verified, and both connection callbacks are
// registered, before the connect call.
const std::vector<std::string> kCommon = {
    "mdp_sdk_alloc(norvoc-x2)",
    "mta_handle_alloc(sdk)",
    "mta_eventdata_handle_alloc_live_with_resend(mta, 0)",
    "mdp_sdk_notify_verify_appliance(sdk)",
    "mdp_sdk_appliance_verify(sdk, x2.local)",
    "mta_notify_connectionstate(mta)",
    "mta_notify_connect(mta)",
    "mta_connect(mta, x2.local, timer, s3cret, 1)",
};

std::vector<std::string> with(std::vector<std::string> tail) {
  auto all = kCommon;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

// ev1 is the live handle and ev2 the history handle, which exists just when passings are asked
// for. Event type 6 is passings and 15 is triggers, so history covers both even if triggers
// weren't chosen. Its start is the server's time less the minutes: 30 minutes are 1,800,000,000
// microseconds, which gives 1699998200000000.
TEST(X2Connection, CallSequenceForEachChoice) {
  const std::vector<std::string> triggers = {
      "mta_notify_passingtrigger(ev1)",
      "mta_eventdata_subscribe(ev1, 15, 4294967295, 0)",
  };
  auto passings_from = [](const std::string& start) {
    return std::vector<std::string>{
        "mta_notify_passing(ev1)",
        "mta_time_get_utc(mta)",
        "mta_eventdata_handle_alloc_live_with_resend(mta, " + start + ")",
        "mta_eventdata_subscribe(ev2, 6, 100, 0)",
        "mta_notify_passing(ev2)",
        "mta_eventdata_subscribe(ev2, 15, 100, 0)",
    };
  };
  // With both chosen, the live trigger subscription comes before the history part.
  auto both = triggers;
  for (auto& c : passings_from("1700000000000000")) both.push_back(c);
  const struct {
    const char* name;
    X2Params params;
    std::vector<std::string> calls;
  } cases[] = {
      {"triggers only", params(false, true), with(triggers)},
      {"passings, no history", params(true, false, 0), with(passings_from("1700000000000000"))},
      {"passings, 30 minutes", params(true, false, 30), with(passings_from("1699998200000000"))},
      {"both", params(true, true), with(both)},
      {"neither", params(false, false), kCommon},
  };
  for (const auto& c : cases) {
    Harness h;  // no connect callback: the run times out, after the sequence
    const auto result = run_x2_sdk(c.params, h.context);
    EXPECT_EQ(setup_calls(), c.calls) << c.name;
    ASSERT_TRUE(result.has_value()) << c.name;
    if (c.params.log_passings || c.params.log_passing_triggers) {
      EXPECT_EQ(*result, "Connection timeout") << c.name;
    } else {
      // This choice is refused after the connect call but before the first pump call, so the
      // common calls are still in the log.
      EXPECT_EQ(*result,
                "Collecting of 'passing' or 'passing_trigger' must be selected to continue (-p or -t)")
          << c.name;
      EXPECT_EQ(fake::pump_count(), 0u);
    }
  }
}

TEST(X2Connection, ReadyRecord) {
  Harness h;
  logs::Capture log;
  (void)run_x2_sdk(params(true, false, 15), h.context);
  EXPECT_TRUE(log.contains(
      "Ready for loops, 'passing': true, 'passing triggers': false, request passing history of 15 mins",
      "mylaps_x2::sdk::sdk"));
  EXPECT_TRUE(log.contains("Connecting x2.local...", "mylaps_x2::sdk::sdk"));
  // The user's password goes to the library in the connect call but must not reach the log.
  EXPECT_FALSE(log.contains("s3cret"));
}

TEST(X2Connection, ElevenPumpCallsToConnect) {
  {
    Harness h;
    EXPECT_EQ(run_x2_sdk(params(true, true), h.context), std::optional<std::string>("Connection timeout"));
    EXPECT_EQ(fake::pump_count(), 11u);
  }
  {
    FakeScript s;
    // One call too late: the run gives up after the eleventh, so this event is never played.
    s.pumps[12] = {connect_event()};
    Harness h(s);
    EXPECT_EQ(run_x2_sdk(params(true, true), h.context), std::optional<std::string>("Connection timeout"));
    EXPECT_EQ(fake::pump_count(), 11u);
  }
  {
    // Connected at the eleventh call: never timed out afterwards, however long it is silent.
    FakeScript s;
    s.pumps[11] = {connect_event()};
    Harness h(s);
    h.api.mdp_sdk_messagequeue_process = nullptr;  // replaced below
    // The SDK table holds plain function pointers, and a lambda that captures can't become one.
    // The token is therefore reached through a static pointer, set before the run.
    static common::CancellationToken* token = nullptr;
    token = &h.token;
    h.api.mdp_sdk_messagequeue_process = [](sdk::SdkHandle sdk, sdk::Bool wait, sdk::ProcessTimeout t) {
      // Takes the function from a new table, because the entry in h.api is this lambda and would
      // call itself. The fake still counts the call.
      const auto r = fake::api().mdp_sdk_messagequeue_process(sdk, wait, t);
      // Far beyond the limit of eleven, and needed as the way out, since a connected run has no
      // timeout of its own.
      if (fake::pump_count() == 500) token->cancel();
      return r;
    };
    EXPECT_EQ(run_x2_sdk(params(true, true), h.context), std::nullopt);
    EXPECT_EQ(fake::pump_count(), 500u);
  }
}

TEST(X2Connection, CancellationEndsThePumpWithinOneCall) {
  FakeScript s;
  s.pumps[1] = {connect_event()};
  Harness* harness = nullptr;
  // The script has to exist before the Harness built from it, so the action captures the pointer
  // by reference. It is still null here and is read at the third pump call, after it has been set.
  s.pumps[3] = {action([&] { harness->token.cancel(); })};
  Harness h(s);
  harness = &h;
  EXPECT_EQ(run_x2_sdk(params(true, false), h.context), std::nullopt);
  EXPECT_EQ(fake::pump_count(), 3u);
}

TEST(X2Connection, AFatalStateEndsThePumpWithItsText) {
  FakeScript s;
  s.pumps[1] = {connect_event()};
  FakeEvent lost;
  lost.type = FakeEvent::Type::State;
  lost.value = 9;
  s.pumps[4] = {lost};
  Harness h(s);
  // The state callback also cancels the token, so the run has to prefer the stored fatal text over
  // the empty result of a plain cancellation.
  EXPECT_EQ(run_x2_sdk(params(true, false), h.context),
            std::optional<std::string>("Server forced a connection close"));
  EXPECT_EQ(fake::pump_count(), 4u);
  EXPECT_TRUE(h.token.is_cancelled());
}

// Each case breaks one setup step and expects its text without a single pump call. Allocation 1 is
// the live handle and 2 the history handle. What a subscription number means depends on the
// choice: number 1 is the live triggers when triggers are on, but the history passings with
// passings alone, where number 2 is the history triggers.
TEST(X2Connection, Failures) {
  auto script = [](auto change) {
    FakeScript s;
    change(s);
    return s;
  };
  const struct {
    const char* name;
    FakeScript script;
    X2Params params;
    const char* error;
  } cases[] = {
      {"sdk handle", script([](FakeScript& s) { s.fail_sdk_alloc = true; }), params(true, true),
       "Unable to get sdk handle"},
      {"mta handle", script([](FakeScript& s) { s.fail_mta_alloc = true; }), params(true, true),
       "Unable to get mta handle"},
      {"live handle", script([](FakeScript& s) { s.fail_eventdata_alloc = 1; }), params(true, true),
       "Unable to get eventdata handle"},
      {"history handle", script([](FakeScript& s) { s.fail_eventdata_alloc = 2; }), params(true, true),
       "Unable to get eventdata handle"},
      {"verify", script([](FakeScript& s) { s.verify_ok = false; }), params(true, true),
       "verify appliance failed"},
      {"live triggers", script([](FakeScript& s) { s.fail_subscribe = 1; }), params(true, true),
       "assertion failed: mta_eventdata_subscribe(live, MTAEVENTDATA__mtaPassingTrigger, 4294967295, false)"},
      {"history passings", script([](FakeScript& s) { s.fail_subscribe = 1; }), params(true, false),
       "assertion failed: mta_eventdata_subscribe(history, MTAEVENTDATA__mtaPassing, 100, false)"},
      {"history triggers", script([](FakeScript& s) { s.fail_subscribe = 2; }), params(true, false),
       "assertion failed: mta_eventdata_subscribe(history, MTAEVENTDATA__mtaPassingTrigger, 100, false)"},
  };
  for (const auto& c : cases) {
    Harness h(c.script);
    EXPECT_EQ(run_x2_sdk(c.params, h.context), std::optional<std::string>(c.error)) << c.name;
    EXPECT_EQ(fake::pump_count(), 0u) << c.name;
  }
}

TEST(X2Connection, HistoryStart) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(history_start(1'700'000'000'000'000, 0), 1'700'000'000'000'000);
  EXPECT_EQ(history_start(1'700'000'000'000'000, 30), 1'699'998'200'000'000);
  // Far back saturates instead of wrapping round into the future.
  EXPECT_EQ(history_start(1'700'000'000'000'000, std::numeric_limits<std::uint64_t>::max()), lowest);
  // The largest step that still fits: 153,722,867,280 minutes are 9,223,372,036,800,000,000
  // microseconds, about 54.8 million short of the 64-bit limit. One more minute adds 60 million
  // and passes it, so the next case saturates.
  EXPECT_EQ(history_start(0, 153'722'867'280ull), -9'223'372'036'800'000'000);
  EXPECT_EQ(history_start(0, 153'722'867'281ull), lowest);
  EXPECT_EQ(history_start(lowest, 1), lowest);
}

}  // namespace
}  // namespace mylapsx2
