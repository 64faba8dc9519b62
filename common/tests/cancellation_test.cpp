/*
 * Checks the cancellation token through each way of observing it: the flag, the awaitable
 * cancelled(), the blocking wait_for and callbacks from on_cancel. All copies of a token share one
 * state, which goes from not cancelled to cancelled once and stays there. Whoever asks after that
 * gets an answer at once, and whoever was waiting is woken. Callbacks stay registered only as long
 * as the handle returned for them.
 */
#include "common/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/testing/coro.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using norvoc_testing::sleep_for;
using norvoc_testing::run_on;

TEST(CancellationToken, CopiesShareOneStateAndCancelIsIdempotent) {
  common::CancellationToken a;
  // Cancelling works through a const copy because the state is shared and not part of the handle.
  // Equality means sharing that state, so other differs from both.
  const common::CancellationToken b = a;
  common::CancellationToken other;
  EXPECT_FALSE(a.is_cancelled());
  b.cancel();
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == other);
}

TEST(CancellationToken, CancelledResumesAtOnceWhenAlreadyCancelled) {
  common::CancellationToken token;
  token.cancel();
  asio::io_context ioc;
  run_on(ioc, token.cancelled());  // returns, no hang
}

TEST(CancellationToken, CancelFromAnotherThreadWakesEveryWaiter) {
  common::CancellationToken token;
  asio::thread_pool pool(4);
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 8; ++i) {
    // Each waiter has its own strand on a pool of four threads, so the wake-ups may run in
    // parallel. A waiter that starts only after the cancel must finish as well.
    waiting.push_back(asio::co_spawn(asio::make_strand(pool), token.cancelled(), asio::use_future));
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    f.get();
  }
  canceller.join();
  pool.join();
}

TEST(CancellationToken, WinsASelectAgainstAnEndlessWait) {
  common::CancellationToken token;
  asio::io_context ioc;
  auto body = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer cancel_soon(co_await asio::this_coro::executor, 10ms);
    cancel_soon.async_wait([&](auto) { token.cancel(); });
    // The losing one-hour timer must be cancelled too, or run_on would not return.
    auto r = co_await (sleep_for(1h) || token.cancelled());
    co_return r.index();
  };
  EXPECT_EQ(run_on(ioc, body()), 1u);
}

TEST(CancellationToken, LosingASelectAbortsOnlyThatWait) {
  common::CancellationToken token;
  asio::io_context ioc;
  auto body = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (token.cancelled() || sleep_for(5ms));
    co_return r.index();
  };
  EXPECT_EQ(run_on(ioc, body()), 1u);  // the run returned: the aborted wait holds no work
  EXPECT_FALSE(token.is_cancelled());
  ioc.restart();
  // An abandoned wait leaves the token usable: a later cancel still takes effect, and a new wait
  // sees it.
  token.cancel();
  run_on(ioc, token.cancelled());
}

TEST(CancellationToken, WaitForBlocksUntilCancelledOrTimedOut) {
  common::CancellationToken token;
  EXPECT_FALSE(token.wait_for(10ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_TRUE(token.wait_for(10s));
  canceller.join();
  // Once cancelled, even a zero time-out gives true, as no waiting is needed.
  EXPECT_TRUE(token.wait_for(0ms));
}

TEST(CancellationToken, CallbacksRunOnceAndOnlyWhileRegistered) {
  common::CancellationToken token;
  int kept = 0;
  int dropped = 0;
  // The callback lives only as long as this handle. The two registrations after it end before the
  // cancel, one by destruction and one by reset, so neither may run.
  auto keep = token.on_cancel([&] { ++kept; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  auto reset = token.on_cancel([&] { ++dropped; });
  reset.reset();
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: ran at once
}

TEST(CancellationToken, CallbackMayUnregisterItselfAndAThrowingOneStopsNoOther) {
  common::CancellationToken token;
  common::CancelCallback self;
  int others = 0;
  auto thrower = token.on_cancel([] { throw std::runtime_error("x"); });
  // The callback resets its own handle while it runs. That must not wait for the callback to
  // finish, since it would be waiting for itself. The exception thrown by the one registered
  // before it must not stop those that follow.
  self = token.on_cancel([&] { self.reset(); });
  auto other = token.on_cancel([&] { ++others; });
  token.cancel();
  EXPECT_EQ(others, 1);
}

// Resetting from another thread has to block until the running callback is done, so that its
// captured variables can be destroyed afterwards. The 50 ms sleep makes a reset that returns early
// show up as finished still being false.
TEST(CancellationToken, UnregisteringWaitsForACallbackRunningInAnotherThread) {
  common::CancellationToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto cb = token.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  cb.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

}  // namespace
