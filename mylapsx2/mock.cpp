/*
 * Produces numbered passings from a small state and puts them on the passing channel.
 * x2_start_mock logs the start and gives copies of the context's token and sender to a loop
 * coroutine, which owns the state. Each round checks the token, builds and logs a passing, sends
 * it, and only then raises the counter and waits.
 */
#include "mylapsx2/mock.hpp"

#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/passing_log.hpp"
#include "logs/log.hpp"
#include "mylapsx2/passing_send.hpp"
#include "mylapsx2/x2_passing.hpp"

namespace mylapsx2 {
namespace {

constexpr const char* kMockTarget = "mylaps_x2::mock";

boost::asio::awaitable<common::TaskResult> mock_loop(X2MockState state,
                                                     common::Sender<p3::Passing> sender,
                                                     common::CancellationToken token,
                                                     std::shared_ptr<sim::Clock> clock,
                                                     std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (token.is_cancelled()) co_return std::nullopt;
    const auto now = clock->now();
    auto passing = mock_passing(state, now, clock->utc_offset_seconds(now));
    common::log_passing_json({passing});
    // False has two causes, and the token tells them apart: a cancelled run ends with success,
    // while a channel without a receiver ends with the error text.
    if (!co_await send_passing_wait(sender, passing, token)) {
      if (token.is_cancelled()) co_return std::nullopt;
      logs::error("mylaps_x2::store", "Can't send passing SendError({})", p3::debug_passing(passing));
      co_return std::string("Can't send passing");
    }
    ++state.counter;
    // The period counts from the end of the send, so a send held back by a full channel delays the
    // next passing instead of causing a burst.
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

// The counter must not be 0, because an integer remainder by zero is undefined. The guard keeps
// the cast to a signed type from turning negative. With the default base, counter 100 gives 456 %
// 100 = 56.
double mock_strength(const X2MockState& state) {
  const auto base = static_cast<std::int64_t>(state.strength_base);
  // counter is at least 1; beyond the base's size the remainder is the base itself.
  if (state.counter > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(base);
  return static_cast<double>(base % static_cast<std::int64_t>(state.counter));
}

p3::Passing mock_passing(const X2MockState& state, std::chrono::system_clock::time_point now,
                         std::int64_t utc_offset_seconds) {
  return x2_passing(std::string("mock"), state.counter, "ID:" + std::to_string(state.transponder),
                    state.transponder, state.loop_value, mock_strength(state),
                    sim::rfc3339_text(now, utc_offset_seconds), false, 999u);
}

// Not a coroutine itself: both lines are logged at the call, before the returned task first runs.
// The loop holds its own copies, so it doesn't refer to context or params later.
boost::asio::awaitable<common::TaskResult> x2_start_mock(const X2Context& context,
                                                         const X2Params& params,
                                                         std::shared_ptr<sim::Clock> clock,
                                                         std::chrono::milliseconds period) {
  logs::info(kMockTarget, "Running in mock mode");
  logs::info(kMockTarget, "[Mock] Connection to {}:********@{}", params.username, params.hostname);
  return mock_loop(X2MockState{}, context.sender, context.token, std::move(clock), period);
}

}  // namespace mylapsx2
