/*
 * Puts the broadcast channel through its paces, from plain polling on one thread up to many
 * senders and receivers at once. Sends go into a ring of fixed capacity, and each receiver reads
 * from it at its own pace, getting either a value or an error of kind Empty, Lagged or Closed. The
 * early tests use try_recv alone, so their results don't depend on timing. Later ones wait through
 * recv, async_wait_ready or the blocking recv_for, with sends delayed by a few milliseconds so
 * that the receiver is normally waiting first. Handles are often moved into a short-lived local,
 * which ends that sender or receiver at an exact point.
 */
#include "common/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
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
using norvoc_testing::run_on;
using common::RecvError;
using Kind = common::RecvError::Kind;

// Only the Lagged text carries the number; the other two kinds ignore it.
TEST(RecvError, Texts) {
  EXPECT_EQ((RecvError{Kind::Empty, 0}.text()), "channel empty");
  EXPECT_EQ((RecvError{Kind::Lagged, 12}.text()), "channel lagged by 12");
  EXPECT_EQ((RecvError{Kind::Closed, 0}.text()), "channel closed");
}

TEST(Broadcast, EveryReceiverGetsItsOwnCopyOfWhatWasSentAfterItSubscribed) {
  // The receiver returned with the channel counts as subscribed from the start, so it sees "a" as
  // well as "b".
  auto [tx, first] = common::broadcast_channel<std::string>(8);
  EXPECT_TRUE(tx.send("a"));
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send("b"));
  EXPECT_EQ(tx.receiver_count(), 2u);

  EXPECT_EQ(*first.try_recv().value, "a");
  EXPECT_EQ(*first.try_recv().value, "b");
  EXPECT_EQ(*late.try_recv().value, "b");  // "a" came before it subscribed
  // Both receivers have read everything, but tx is still alive, so the answer is Empty and not
  // Closed.
  for (auto* rx : {&first, &late}) {
    auto r = rx->try_recv();
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error.kind, Kind::Empty);
  }
}

TEST(Broadcast, SendWithoutReceiversFailsAndKeepsNothing) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  { auto drop = std::move(rx); }
  // The block above moved the only receiver into a local that died at its brace, taking the count
  // from 1 to 0.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(1));
  // A failed send doesn't close the channel: a new subscription makes sends succeed again, and its
  // first value is 2.
  auto fresh = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(*fresh.try_recv().value, 2);
}

// One row of the lag table. The values sent are 0 to sent - 1, so missed is sent - capacity, or 0
// if everything fits. It is also the first value still held: with capacity 4 and 13 sent, 0 to 8
// are lost and 9 to 12 remain.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t missed;
};

class BroadcastLag : public testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ReportsTheExactNumberMissedThenContinuesFromTheOldestHeld) {
  const auto c = GetParam();
  auto [tx, rx] = common::broadcast_channel<int>(c.capacity);
  // Each send must succeed even when the ring is full, because a full ring overwrites its oldest
  // value instead of refusing the new one.
  for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
  int expect = 0;
  // A lag is reported once, as an error in place of a value. Reporting it moves the receiver on to
  // the oldest value held, so the next call succeeds.
  if (c.missed > 0) {
    auto r = rx.try_recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error.kind, Kind::Lagged);
    EXPECT_EQ(r.error.missed, c.missed);
    EXPECT_EQ(r.error.text(), "channel lagged by " + std::to_string(c.missed));
    // Values equal their positions, so the count missed is also the next value due: with capacity
    // 4 and 7 sent, 3 are missed and 3, 4, 5, 6 follow.
    expect = static_cast<int>(c.missed);
  }
  for (; expect < c.sent; ++expect) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r) << r.error.text();
    EXPECT_EQ(*r.value, expect);
  }
  EXPECT_EQ(rx.try_recv().error.kind, Kind::Empty);
}

// The rows sit on both sides of the point where loss begins. The last one uses a large capacity
// that is not a power of two, so the ring's positions can't depend on such a size.
INSTANTIATE_TEST_SUITE_P(Table, BroadcastLag,
                         testing::Values(LagCase{4, 4, 0},        // exactly full: nothing lost
                                         LagCase{4, 5, 1},        // capacity + 1
                                         LagCase{4, 7, 3},        // capacity + 3
                                         LagCase{4, 13, 9},       // wrapped more than once
                                         LagCase{1, 3, 2},        // smallest ring
                                         LagCase{64000, 64005, 5}));

// The fast receiver reads after each send and never falls behind, while the slow one doesn't read
// until all five are in. The ring of 2 then holds 3 and 4, so only the slow one has missed 0, 1
// and 2.
TEST(Broadcast, LagIsCountedPerReceiver) {
  auto [tx, slow] = common::broadcast_channel<int>(2);
  auto fast = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    EXPECT_EQ(*fast.try_recv().value, i);
  }
  EXPECT_EQ(slow.try_recv().error.missed, 3u);
  EXPECT_EQ(*slow.try_recv().value, 3);
  EXPECT_EQ(fast.try_recv().error.kind, Kind::Empty);
}

TEST(Broadcast, ClosedOnlyWhenNoSenderIsLeftAndTheBufferIsDrained) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  // Copying a sender adds one to the same channel. Dropping tx therefore closes nothing, and
  // second can still send.
  auto second = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  second.send(2);
  { auto gone = std::move(second); }
  // Both senders are gone by now, yet the buffered values come out before Closed is reported.
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().error.kind, Kind::Closed);
  EXPECT_EQ(rx.try_recv().error.text(), "channel closed");
  // A default-constructed receiver belongs to no channel and reports Closed, not Empty, so a loop
  // over it ends instead of waiting.
  EXPECT_EQ(common::Receiver<int>().try_recv().error.kind, Kind::Closed);
}

TEST(Broadcast, LagIsReportedBeforeClosed) {
  auto [tx, rx] = common::broadcast_channel<int>(2);
  // Three sends into a ring of 2 overwrite the 0. The receiver must learn of that loss and still
  // get 1 and 2 before it hears of the end.
  for (int i = 0; i < 3; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error.kind, Kind::Lagged);
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().error.kind, Kind::Closed);
}

TEST(Broadcast, ZeroCapacityIsRefused) {
  EXPECT_THROW(common::broadcast_channel<int>(0), std::invalid_argument);
}

TEST(BroadcastRecv, WaitsForASendFromAnotherThread) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  asio::io_context ioc;
  // The thread gets its own copy of the sender, so the outer tx keeps the channel open after the
  // thread ends.
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  auto r = run_on(ioc, rx.recv());
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, 7);
}

TEST(BroadcastRecv, SendAllWakesAReceiverThatFindsEveryValueWaiting) {
  auto [tx, rx] = common::broadcast_channel<int>(8);
  asio::io_context ioc;
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(20ms);
    std::vector<int> values{1, 2, 3};
    EXPECT_TRUE(tx.send_all(values));
  });
  auto r = run_on(ioc, rx.recv());
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, 1);
  std::vector<int> rest;
  // recv took only the 1, so two values remain, and the limit of 10 isn't reached.
  EXPECT_EQ(rx.take_ready(rest, 10), 2u);  // already there when the receiver woke
  EXPECT_EQ(rest, (std::vector<int>{2, 3}));

  { auto drop = std::move(rx); }
  std::vector<int> more{4};
  EXPECT_FALSE(tx.send_all(more));  // no receiver: nothing kept
}

TEST(BroadcastRecv, ReportsClosedWhenTheLastSenderGoesWhileWaiting) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  asio::io_context ioc;
  // The only sender moves into the thread, so the local's destruction there leaves none and must
  // wake the waiting recv. The lambda is mutable because moving out of a capture needs it to be
  // non-const.
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  auto r = run_on(ioc, rx.recv());
  dropper.join();
  EXPECT_EQ(r.error.kind, Kind::Closed);
}

// The receiver is taken by value so that the coroutine's frame owns it: destroying the suspended
// coroutine also destroys the Receiver.
asio::awaitable<void> wait_for_value(common::Receiver<int> rx) { co_await rx.recv(); }

// An io_context whose shutdown, otherwise run only by its destructor, a test can call.
struct StoppableContext : asio::io_context {
  using asio::io_context::shutdown;
};

// At the end of a run the runtime shuts down while receivers still wait. The shutdown destroys
// their coroutines, and with them their Receivers; a wake coming after it must find nothing
// to do and must not hold the channel lock while a Receiver goes.
// Coroutines still waiting, to receive or for room to send, when their runtime shuts down
// are destroyed then, as the runtime's own pending operations are; on Windows the runtime's
// destruction would otherwise wait for them for ever.
TEST(BroadcastRecv, RuntimeShutdownDestroysTheWaitingCoroutines) {
  auto [tx, rx] = common::broadcast_channel<int>(2);
  // Unlike an ordinary receiver, which would be overrun, the durable one makes send_wait wait for
  // room. With capacity 2 the loop below sends 0 and 1, then suspends on 2.
  auto durable = tx.subscribe_durable();
  {
    StoppableContext ioc;
    asio::co_spawn(asio::make_strand(ioc), wait_for_value(std::move(rx)), asio::detached);
    asio::co_spawn(ioc, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      for (int i = 0;; ++i) co_await tx.send_wait(i);  // held at the durable receiver's capacity
    }, asio::detached);
    // The time limit is needed because neither coroutine would finish by itself. After it both are
    // suspended, one receiving and one waiting for room.
    ioc.run_for(20ms);
    EXPECT_EQ(durable.backlog(), 2u);
    ioc.shutdown();
  }
  // The sending coroutine and its Sender are gone: what it sent, then the channel's end.
  EXPECT_EQ(durable.try_recv().value, 0);
  // The value 2 was still waiting for room when its coroutine was destroyed, so it never arrives.
  // Closed comes next because the only Sender lived in that coroutine.
  EXPECT_EQ(durable.try_recv().value, 1);
  EXPECT_EQ(durable.try_recv().error.kind, Kind::Closed);
}

TEST(BroadcastRecv, WakingAfterRuntimeShutdownDoesNotDeadlock) {
  // The two rounds cover both events that wake waiters: a send, and the last sender going.
  for (const bool by_send : {true, false}) {
    auto [tx, rx] = common::broadcast_channel<int>(4);
    // This second receiver outlives the coroutine's, so the send still has someone to deliver to
    // after the shutdown.
    auto keep = tx.subscribe();
    StoppableContext ioc;
    asio::co_spawn(asio::make_strand(ioc), wait_for_value(std::move(rx)), asio::detached);
    ioc.run_for(20ms);  // the coroutine now waits
    ioc.shutdown();
    // Joining a thread has no time limit, but a future does, so a deadlock shows up as a failed
    // check instead of a hung test run.
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread waker([&, tx = std::move(tx)]() mutable {
      if (by_send) tx.send(1);
      auto gone = std::move(tx);
      done.set_value();
    });
    const bool ok = finished.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ok) << (by_send ? "send" : "last sender gone") << " deadlocked";
    // A stuck thread can't be joined, and destroying a std::thread that is still joinable would
    // terminate the process.
    if (!ok) {
      waker.detach();
      return;
    }
    waker.join();
  }
}

TEST(BroadcastRecv, ACancelledRecvTakesNothing) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  asio::io_context ioc;
  auto body = [&]() -> asio::awaitable<std::size_t> {
    // The || operator ends with whichever side finishes first, cancels the other and waits for it
    // to end; index 1 is the timer. A recv that ignored cancellation would keep run_on from
    // returning.
    auto r = co_await (rx.recv() || sleep_for(10ms));
    co_return r.index();
  };
  EXPECT_EQ(run_on(ioc, body()), 1u);  // the timer won, and the run ended: no work left behind
  tx.send(5);
  EXPECT_EQ(*rx.try_recv().value, 5);
}

TEST(BroadcastRecv, SelectsAgainstTheToken) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  common::CancellationToken token;
  asio::io_context ioc;
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    asio::steady_timer later(co_await asio::this_coro::executor, 10ms);
    // Both sends happen in one handler, so the second recv finds its value already there while the
    // first had to wait.
    later.async_wait([&](auto) {
      tx.send(1);
      tx.send(2);
    });
    for (;;) {
      auto r = co_await (rx.recv() || token.cancelled());
      if (r.index() == 1) break;
      auto& res = std::get<0>(r);
      if (!res) break;
      got.push_back(*res.value);
      // Cancelling after the second value leaves nothing to receive, so on the next turn the token
      // wins with index 1 and the loop ends.
      if (got.size() == 2) token.cancel();
    }
    co_return got;
  };
  EXPECT_EQ(run_on(ioc, body()), (std::vector<int>{1, 2}));
}

// The wait a loop can end through a cancellation signal of its own.
TEST(BroadcastAsyncWaitReady, WakesOnASendAndTakesNothing) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  asio::io_context ioc;
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  auto body = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    // redirect_error stores the result in ec; plain use_awaitable would throw on an error.
    co_await rx.async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  EXPECT_FALSE(run_on(ioc, body()));
  sender.join();
  EXPECT_EQ(*rx.try_recv().value, 7);
}

TEST(BroadcastAsyncWaitReady, EndsWithOperationAbortedWhenItsSignalFiresAndAgainWaitsAfterwards) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  asio::io_context ioc;
  asio::cancellation_signal wake;
  auto body = [&]() -> asio::awaitable<std::vector<boost::system::error_code>> {
    std::vector<boost::system::error_code> ends;
    asio::steady_timer soon(co_await asio::this_coro::executor, 10ms);
    // The signal fires while the first wait is pending and must end that wait alone, leaving
    // receiver and channel usable.
    soon.async_wait([&](auto) { wake.emit(asio::cancellation_type::terminal); });
    boost::system::error_code ec;
    co_await rx.async_wait_ready(asio::bind_cancellation_slot(wake.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    ends.push_back(ec);
    // The same receiver and signal wait again; a send ends this wait.
    asio::steady_timer later(co_await asio::this_coro::executor, 10ms);
    later.async_wait([&](auto) { tx.send(3); });
    co_await rx.async_wait_ready(asio::bind_cancellation_slot(wake.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    ends.push_back(ec);
    co_return ends;
  };
  const auto ends = run_on(ioc, body());
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0], asio::error::operation_aborted);
  // The second wait ends without an error, so the earlier signal left no trace in the slot, and
  // the send completed it.
  EXPECT_FALSE(ends[1]);
  EXPECT_EQ(*rx.try_recv().value, 3);
}

TEST(BroadcastAsyncWaitReady, CompletesAtOnceWhenSomethingOtherThanEmptyWaits) {
  asio::io_context ioc;
  auto wait = [](common::Receiver<int>& rx) -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await rx.async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto [tx, rx] = common::broadcast_channel<int>(2);
  tx.send(1);
  EXPECT_FALSE(run_on(ioc, wait(rx)));  // a value
  // The waits take nothing, so the 1 is still unread. With 2, 3 and 4 added, four values have gone
  // into a ring of 2, which puts the receiver behind.
  tx.send(2);
  tx.send(3);
  tx.send(4);
  // An io_context that has run out of work stays stopped, and a later run returns at once unless
  // restart is called first.
  ioc.restart();
  EXPECT_FALSE(run_on(ioc, wait(rx)));  // a lag
  EXPECT_EQ(rx.try_recv().error.kind, Kind::Lagged);
  common::Receiver<int> none;
  ioc.restart();
  EXPECT_FALSE(run_on(ioc, wait(none)));  // a receiver of no channel: closed
}

TEST(BroadcastRecvFor, TimesOutEmptyAndWakesOnSend) {
  auto [tx, rx] = common::broadcast_channel<int>(4);
  // A time-out is reported as Empty, so callers can tell it from Closed.
  EXPECT_EQ(rx.recv_for(10ms).error.kind, Kind::Empty);
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(3);
  });
  // The 10 s is only an upper limit: the send at about 20 ms ends the wait.
  auto r = rx.recv_for(10s);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.value, 3);
}

// Several sender threads, coroutine receivers on a thread pool (each on its own strand,
// selecting against a short timer so that waits are cancelled all the time) and blocking
// receivers: every receiver sees every value once, in each sender's order.
TEST(BroadcastConcurrency, SendersAndReceiversOnManyThreads) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 3000;
  // The channel's capacity is this total of 12000, so no receiver can lag, however slow it is; an
  // error in the loops below is a real failure.
  constexpr int kTotal = kSenders * kPerSender;
  struct Item {
    int sender;
    int index;
  };
  auto [tx, keep] = common::broadcast_channel<Item>(kTotal);

  using Seen = std::vector<Item>;
  // Each sender's counter starts at 0 in the map, and each item must carry the next index for its
  // sender. Together with the total size, this rules out lost, repeated and reordered values,
  // while leaving the mixing of different senders free.
  auto check = [&](const Seen& seen) {
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kTotal));
    std::map<int, int> next;
    for (const auto& item : seen) {
      EXPECT_EQ(item.index, next[item.sender]++) << "sender " << item.sender;
    }
  };

  asio::thread_pool pool(4);
  std::vector<std::future<Seen>> async_seen;
  for (int i = 0; i < 3; ++i) {
    // Subscribing here, before any sender thread starts, gives this receiver every value from the
    // first one on.
    auto rx = std::make_shared<common::Receiver<Item>>(tx.subscribe());
    async_seen.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [rx]() -> asio::awaitable<Seen> {
          Seen seen;
          while (seen.size() < static_cast<std::size_t>(kTotal)) {
            auto r = co_await (rx->recv() || sleep_for(1ms));
            // The timer won and the cancelled recv took nothing, so trying again loses no value.
            if (r.index() == 1) continue;
            auto& res = std::get<0>(r);
            // The exception travels through the future and comes out of get() in the test's own
            // thread.
            if (!res) throw std::runtime_error(res.error.text());
            seen.push_back(*res.value);
          }
          co_return seen;
        },
        asio::use_future));
  }
  std::vector<std::future<Seen>> blocking_seen;
  for (int i = 0; i < 2; ++i) {
    // The capture subscribes in the calling thread before the task starts, so a late-starting task
    // still misses nothing.
    blocking_seen.push_back(std::async(std::launch::async, [rx = tx.subscribe()]() mutable {
      Seen seen;
      while (seen.size() < static_cast<std::size_t>(kTotal)) {
        auto r = rx.recv_for(10s);
        if (!r) throw std::runtime_error(r.error.text());
        seen.push_back(*r.value);
      }
      return seen;
    }));
  }

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = tx] {
      for (int i = 0; i < kPerSender; ++i) tx.send(Item{s, i});
    });
  }
  for (auto& t : senders) t.join();
  for (auto& f : async_seen) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    check(f.get());
  }
  for (auto& f : blocking_seen) check(f.get());
  pool.join();
}

// With a ring much smaller than the burst, each receiver's values plus its reported misses
// add up to everything sent, and what it sees is in order.
TEST(BroadcastConcurrency, LaggingReceiversAccountForEveryValue) {
  constexpr int kTotal = 20000;
  auto [tx, keep] = common::broadcast_channel<int>(16);
  // Counts what one receiver got and what it was told it missed. For example, reading 0 to 15,
  // then a lag of 19968, then 19984 to 19999 gives 16 + 19968 + 16 = 20000.
  auto counting = [](common::Receiver<int> rx) {
    std::uint64_t got = 0;
    std::uint64_t missed = 0;
    int last = -1;
    for (;;) {
      auto r = rx.recv_for(10s);
      if (r) {
        // Starting last at -1 lets the value 0 pass; after that, values may skip ahead but never
        // repeat or go back.
        EXPECT_GT(*r.value, last);
        last = *r.value;
        ++got;
      } else if (r.error.kind == Kind::Lagged) {
        missed += r.error.missed;
      } else {
        break;  // closed (or a time-out, which the sum below reveals)
      }
    }
    return got + missed;
  };
  std::vector<std::future<std::uint64_t>> sums;
  for (int i = 0; i < 3; ++i) sums.push_back(std::async(std::launch::async, counting, tx.subscribe()));
  // The only sender moves into the thread and dies there after the last send; the resulting Closed
  // is what ends the counting loops.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kTotal; ++i) tx.send(i);
    auto gone = std::move(tx);
  });
  sender.join();
  { auto gone = std::move(keep); }
  for (auto& s : sums) EXPECT_EQ(s.get(), static_cast<std::uint64_t>(kTotal));
}

}  // namespace
