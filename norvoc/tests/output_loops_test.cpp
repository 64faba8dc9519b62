#include "norvoc/output_loops.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "logs/log.hpp"
#include "norvoc/tests/test_support.hpp"

namespace {

namespace asio = boost::asio;
using norvoc::testing_support::eventually;
using norvoc::testing_support::passing;

common::TaskResult run(asio::awaitable<common::TaskResult> task) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.run();
  return fut.get();
}

constexpr norvoc::OutputLoopOptions kQuickDrain{4096, std::chrono::milliseconds(20)};

TEST(LoggingLoop, LogsEachPassingUntilCancelled) {
  logs::Capture cap;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(16);
  common::CancellationToken token;
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, norvoc::logging_loop(token, tx.subscribe_durable(), kQuickDrain),
                            asio::use_future);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        tx.send(passing(1));
        tx.send(passing(2));
        EXPECT_TRUE(co_await eventually([&] { return cap.find(">>> ").size() == 2; }));
        token.cancel();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(fut.get(), std::nullopt);
  auto logged = cap.find(">>> ", "common");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message, ">>> " + p3::passing_to_json_text(passing(1)));
  EXPECT_TRUE(cap.contains("Starting logging loop", "norvoc"));
  EXPECT_TRUE(cap.contains("Log loop end", "norvoc"));
}

// A gap can only come from a sender that does not wait (the plain send): it is reported with
// its size and the output goes on with what follows.
TEST(LoggingLoop, ReportsAGapAndGoesOn) {
  logs::Capture cap;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(4);
  common::CancellationToken token;
  auto rx = tx.subscribe();
  for (int i = 0; i < 7; ++i) tx.send(passing(i));
  tx.close();
  token.cancel();
  EXPECT_EQ(run(norvoc::logging_loop(token, std::move(rx), kQuickDrain)), std::nullopt);
  const auto gap = cap.find("Output fell behind, 3 passings missed", "norvoc");
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(gap[0].level, logs::Level::Error);
  EXPECT_EQ(cap.find(">>> ").size(), 4u);
}

TEST(LoggingLoop, EndsWithClosedWhenTheChannelClosesUnderARunningLoop) {
  logs::Capture cap;
  common::CancellationToken token;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(4);
  tx.send(passing(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(norvoc::logging_loop(token, std::move(rx))), "channel closed");
  EXPECT_EQ(cap.find(">>> ").size(), 1u);
  EXPECT_TRUE(cap.contains("Ending logging loop", "norvoc"));
}

// Stopping the converter must not lose what the decoder already handed over: the loop takes
// everything still in the channel, also what arrives until the channel is closed.
TEST(LoggingLoop, DrainsTheChannelAfterCancellationUntilItIsClosed) {
  logs::Capture cap;
  common::CancellationToken token;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(8);
  auto rx = tx.subscribe_durable();
  for (int i = 0; i < 3; ++i) tx.send(passing(i));
  token.cancel();
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, norvoc::logging_loop(token, std::move(rx)), asio::use_future);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(co_await tx.send_wait(passing(3)));
        tx.close();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(fut.get(), std::nullopt);
  EXPECT_EQ(cap.find(">>> ").size(), 4u);
  EXPECT_TRUE(cap.contains("Log loop end"));
}

TEST(RrFileLoop, HandsWhatIsWaitingToTheWriterAsOneBatch) {
  logs::Capture cap;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(16);
  common::CancellationToken token;
  std::vector<std::pair<std::vector<p3::Passing>, std::string>> calls;
  auto writer = [&](const std::vector<p3::Passing>& ps, const std::string& path) {
    calls.emplace_back(ps, path);
  };
  auto rx = tx.subscribe_durable();
  for (int i = 0; i < 3; ++i) tx.send(passing(i));
  tx.close();
  token.cancel();
  EXPECT_EQ(run(norvoc::rr_file_loop("/tmp/x.txt", token, std::move(rx), writer, kQuickDrain)),
            std::nullopt);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, (std::vector<p3::Passing>{passing(0), passing(1), passing(2)}));
  EXPECT_EQ(calls[0].second, "/tmp/x.txt");
  EXPECT_TRUE(cap.contains("Starting RR file append loop", "norvoc"));
  EXPECT_TRUE(cap.contains("RR loop end", "norvoc"));
}

TEST(RrFileLoop, BatchesAreCappedAndKeepTheOrder) {
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(64);
  auto rx = tx.subscribe_durable();
  for (int i = 0; i < 10; ++i) tx.send(passing(i));
  tx.close();
  std::vector<std::size_t> sizes;
  std::vector<p3::Passing> all;
  auto writer = [&](const std::vector<p3::Passing>& ps, const std::string&) {
    sizes.push_back(ps.size());
    all.insert(all.end(), ps.begin(), ps.end());
  };
  common::CancellationToken token;
  token.cancel();
  run(norvoc::rr_file_loop("f", token, std::move(rx), writer, {4, std::chrono::milliseconds(20)}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
  ASSERT_EQ(all.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(all[i], passing(i));
}

TEST(InactivatedTask, LogsItsNameAndEndsWithSuccessOnCancellation) {
  logs::Capture cap;
  common::CancellationToken token;
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, norvoc::inactivated_task("RR_file", token), asio::use_future);
  EXPECT_TRUE(cap.contains("Inactivated task RR_file", "norvoc"));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token.cancel();
  });
  ioc.run();
  canceller.join();
  EXPECT_EQ(fut.get(), std::nullopt);
}

}  // namespace
