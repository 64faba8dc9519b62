// Durable receivers, the waiting sends and closing the channel.
#include "common/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/cancellation.hpp"
#include "common/testing/coro.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using norvoc_testing::sleep_for;
using Kind = common::RecvError::Kind;

// Sends 0..count-1 with send_wait on `ioc`; `sent` counts the sends that completed.
asio::awaitable<void> send_all(common::Sender<int> tx, int count, std::atomic<int>& sent) {
  for (int i = 0; i < count; ++i) {
    // A false result ends the loop, and the count rises only after the wait is over, so a
    // suspended send stays uncounted. The sender is held by value, but the counter is a reference
    // and must outlive the coroutine.
    if (!co_await tx.send_wait(i)) co_return;
    ++sent;
  }
}

// The sender and the reads share the test's thread, so the coroutine moves on only inside the run
// calls and the counts between them are stable.
TEST(BroadcastDurable, HoldsTheWaitingSenderAtCapacityAndReleasesItOnRead) {
  auto [tx, plain] = common::broadcast_channel<int>(4);
  auto durable = tx.subscribe_durable();
  EXPECT_TRUE(durable.durable());
  asio::io_context ioc;
  std::atomic<int> sent{0};
  asio::co_spawn(ioc, send_all(tx, 10, sent), asio::detached);
  ioc.run_for(50ms);
  EXPECT_EQ(sent.load(), 4);  // the durable receiver is a full capacity behind
  std::vector<int> got;
  // Taking 0 to 3 frees four places, so the sends of 4 to 7 complete in the next run and the count
  // stops at 8.
  EXPECT_EQ(durable.take_ready(got, 100), 4u);
  // A context that ran out of work stays stopped, and a further run would return at once without
  // this.
  ioc.restart();
  ioc.run_for(50ms);
  EXPECT_EQ(sent.load(), 8);
  ioc.restart();
  while (got.size() < 10) {
    auto r = durable.try_recv();
    if (r) {
      got.push_back(*r.value);
    } else {
      // Stops the test on a lag or a closed channel, which would otherwise keep this loop from
      // ending.
      ASSERT_EQ(r.error.kind, Kind::Empty);
      ioc.run_one_for(1s);
    }
  }
  ioc.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The plain receiver never held anyone and has lost the oldest values.
  auto r = plain.try_recv();
  EXPECT_EQ(r.error.kind, Kind::Lagged);
  // Ten values went through a capacity of 4, so 0 to 5 are gone and 6 to 9 remain.
  EXPECT_EQ(r.error.missed, 6u);
}

TEST(BroadcastDurable, PlainReceiversNeverHoldTheSender) {
  auto [tx, plain] = common::broadcast_channel<int>(2);
  asio::io_context ioc;
  std::atomic<int> sent{0};
  asio::co_spawn(ioc, send_all(tx, 100, sent), asio::detached);
  ioc.run();
  EXPECT_EQ(sent.load(), 100);
  // The backlog counts overwritten values too: 100 behind, of which 2 are still stored and 98 are
  // reported as missed.
  EXPECT_EQ(plain.backlog(), 100u);
  EXPECT_EQ(plain.try_recv().error.missed, 98u);
}

TEST(BroadcastDurable, DroppingTheDurableReceiverReleasesTheSender) {
  auto [tx, plain] = common::broadcast_channel<int>(1);
  // Held by pointer so that the test can destroy the receiver while the second send is waiting for
  // it.
  auto durable = std::make_unique<common::Receiver<int>>(tx.subscribe_durable());
  asio::io_context ioc;
  std::atomic<int> sent{0};
  asio::co_spawn(ioc, send_all(tx, 3, sent), asio::detached);
  ioc.run_for(30ms);
  EXPECT_EQ(sent.load(), 1);
  durable.reset();
  ioc.restart();
  ioc.run();
  EXPECT_EQ(sent.load(), 3);
}

TEST(BroadcastDurable, ACancelledWaitingSendSendsNothing) {
  auto [tx, durable] = common::broadcast_channel<int>(1);
  durable = tx.subscribe_durable();
  asio::io_context ioc;
  // The captures live in this lambda object, not in the coroutine's frame, so it must stay alive
  // until the run below has finished.
  auto body = [&]() -> asio::awaitable<std::size_t> {
    EXPECT_TRUE(co_await tx.send_wait(1));
    // The first send filled the only place, so this one waits until the timer wins. The operator
    // then cancels the losing side, and index 1 names the timer.
    auto r = co_await (tx.send_wait(2) || sleep_for(10ms));
    co_return r.index();
  };
  auto fut = asio::co_spawn(ioc, body(), asio::use_future);
  ioc.run();
  EXPECT_EQ(fut.get(), 1u);
  EXPECT_EQ(*durable.try_recv().value, 1);
  // Reading 1 made room, yet 2 doesn't appear: the cancelled send left nothing behind to be
  // delivered later.
  EXPECT_EQ(durable.try_recv().error.kind, Kind::Empty);
}

TEST(BroadcastDurable, BlockingSendWaitsForTheReaderAndGivesUpOnTheToken) {
  auto [tx, durable] = common::broadcast_channel<int>(2);
  durable = tx.subscribe_durable();
  common::CancellationToken token;
  ASSERT_TRUE(tx.send_blocking(1, token));
  ASSERT_TRUE(tx.send_blocking(2, token));
  // The init capture gives the other thread its own copy of the sender; the token is shared by
  // reference, so that cancelling it here reaches the blocked call.
  auto third = std::async(std::launch::async, [&, tx = tx] { return tx.send_blocking(3, token); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(*durable.try_recv().value, 1);
  EXPECT_TRUE(third.get());

  auto fourth = std::async(std::launch::async, [&, tx = tx] { return tx.send_blocking(4, token); });
  EXPECT_EQ(fourth.wait_for(50ms), std::future_status::timeout);
  // The channel is full again with 2 and 3, so only the token can end the fourth send. It returns
  // false, and 4 is absent from the rest.
  token.cancel();
  EXPECT_FALSE(fourth.get());
  std::vector<int> rest;
  durable.take_ready(rest, 10);
  EXPECT_EQ(rest, (std::vector<int>{2, 3}));
}

TEST(BroadcastClose, SendsFailReceiversDrainThenSeeClosedAndWaitingSendersGiveUp) {
  auto [tx, durable] = common::broadcast_channel<int>(2);
  durable = tx.subscribe_durable();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  asio::io_context ioc;
  auto waiting = asio::co_spawn(ioc, tx.send_wait(3), asio::use_future);
  // Lets the third send start and suspend on the full channel, so that the close meets a sender
  // already waiting.
  ioc.run_for(20ms);
  tx.close();
  ioc.restart();
  ioc.run();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(tx.send(4));
  EXPECT_EQ(*durable.try_recv().value, 1);
  EXPECT_EQ(*durable.try_recv().value, 2);
  // Closing keeps the stored values readable; Closed is reported only once they have been drained.
  EXPECT_EQ(durable.try_recv().error.kind, Kind::Closed);
  EXPECT_EQ(durable.recv_for(1s).error.kind, Kind::Closed);
}

TEST(BroadcastTakeReady, TakesWhatWaitsUpToTheLimitAndLeavesALagToTheNextReceive) {
  auto [tx, rx] = common::broadcast_channel<int>(3);
  for (int i = 0; i < 3; ++i) tx.send(i);
  std::vector<int> got;
  EXPECT_EQ(rx.take_ready(got, 2), 2u);
  EXPECT_EQ(rx.take_ready(got, 2), 1u);
  EXPECT_EQ(rx.take_ready(got, 2), 0u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  for (int i = 3; i < 10; ++i) tx.send(i);
  EXPECT_EQ(rx.take_ready(got, 10), 0u);  // behind: the gap is reported by the next receive
  // Values 3 to 9 were sent after the last read and three fit, so 3 to 6 are missed. Reporting the
  // gap moves the receiver to the oldest stored value, and 7 to 9 can then be taken.
  EXPECT_EQ(rx.try_recv().error.missed, 4u);
  EXPECT_EQ(rx.take_ready(got, 10), 3u);
}

// Coroutine senders on a thread pool and a blocking sender thread against two durable
// receivers on threads of their own and a plain one: the durable ones see every value once,
// in each sender's order, however small the channel.
TEST(BroadcastDurableConcurrency, NothingLostForDurableReceivers) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 4000;
  auto [tx, plain] = common::broadcast_channel<int>(16);
  std::vector<common::Receiver<int>> durables;
  // Both subscribe before a sender starts, so their streams begin with the first value.
  for (int i = 0; i < 2; ++i) durables.push_back(tx.subscribe_durable());
  common::CancellationToken token;

  std::vector<std::thread> readers;
  // Sized before the threads start. Each reader appends to its own element, so no lock is needed,
  // and the results are read after the joins.
  std::vector<std::vector<int>> seen(durables.size());
  for (std::size_t i = 0; i < durables.size(); ++i) {
    readers.emplace_back([&, i] {
      auto& rx = durables[i];
      for (;;) {
        std::vector<int> batch;
        if (rx.take_ready(batch, 7) == 0) {
          auto r = rx.recv_for(100ms);
          if (r) {
            batch.push_back(*r.value);
          } else if (r.error.kind == Kind::Closed) {
            // Closed comes after the last stored value, so leaving here loses nothing.
            return;
          } else {
            ASSERT_EQ(r.error.kind, Kind::Empty);
          }
        }
        seen[i].insert(seen[i].end(), batch.begin(), batch.end());
      }
    });
  }
  asio::thread_pool pool(2);
  std::vector<std::future<void>> done;
  for (int s = 0; s < kSenders - 1; ++s) {
    // This lambda is a temporary, so it captures nothing: the sender and the base are parameters,
    // which the coroutine's frame keeps.
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [](common::Sender<int> tx, int base) -> asio::awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(co_await tx.send_wait(base + i));
        }(tx, s * kPerSender),
        asio::use_future));
  }
  std::thread blocking([&, tx = tx] {
    for (int i = 0; i < kPerSender; ++i) EXPECT_TRUE(tx.send_blocking((kSenders - 1) * kPerSender + i, token));
  });
  for (auto& f : done) f.get();
  blocking.join();
  // Closing must follow the end of all three senders, or their remaining sends would fail. It must
  // precede the joins, since the readers return only on Closed.
  tx.close();
  for (auto& r : readers) r.join();
  pool.join();

  for (const auto& values : seen) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kSenders * kPerSender));
    std::vector<int> last(kSenders, -1);
    for (int v : values) {
      // The bases are 0, 4000 and 8000, so the quotient names the sender: 4001 belongs to sender
      // 1. Strictly rising values for each sender, together with the exact total of 12000, rule
      // out both losses and duplicates. The order between senders is left open.
      const int s = v / kPerSender;
      EXPECT_GT(v, last[s]);
      last[s] = v;
    }
  }
}

}  // namespace
