#include "common/output_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Input = common::OutputReceiver<int>;

// Values that arrive just as the wake-up time of next() passes (a retry timer, as the
// RaceResult file output sets one) must never be lost: sends and wake-ups are made to meet
// on one thread, over and over.
TEST(OutputReceiver, AValueArrivingAsTheWakeUpTimePassesIsKept) {
  constexpr int kValues = 3000;
  auto [tx, keep] = common::broadcast_channel<int>(kValues + 1);
  common::CancellationToken token;
  asio::io_context ioc;
  Input in(tx.subscribe_durable(), token, 60s);
  auto got = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        std::vector<int> batch;
        for (;;) {
          batch.clear();
          const auto next = co_await in.next(batch, 16, Input::Clock::now() + 200us);
          if (next == Input::Next::Closed) break;
          seen.insert(seen.end(), batch.begin(), batch.end());
        }
        co_return seen;
      },
      asio::use_future);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < kValues; ++i) {
          t.expires_after(200us);
          co_await t.async_wait(asio::use_awaitable);
          tx.send(i);
        }
        token.cancel();
        tx.close();
      },
      asio::detached);
  ioc.run();
  const auto seen = got.get();
  std::vector<int> all(kValues);
  for (int i = 0; i < kValues; ++i) all[i] = i;
  EXPECT_EQ(seen, all);
}

}  // namespace
