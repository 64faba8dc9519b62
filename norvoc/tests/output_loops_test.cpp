#include "norvoc/output_loops.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

TEST(LoggingLoop, LogsEachPassingUntilCancelled) {
  logs::Capture cap;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(16);
  common::CancellationToken token;
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, norvoc::logging_loop(token, tx.subscribe()), asio::use_future);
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

TEST(LoggingLoop, EndsOnLagWithTheExactCountAndAWarning) {
  logs::Capture cap;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(4);
  common::CancellationToken token;
  auto rx = tx.subscribe();
  for (int i = 0; i < 7; ++i) tx.send(passing(i));
  EXPECT_EQ(run(norvoc::logging_loop(token, std::move(rx))), "channel lagged by 3");
  EXPECT_TRUE(cap.contains("Ending logging loop", "norvoc"));
  EXPECT_EQ(cap.find("Ending logging loop")[0].level, logs::Level::Warn);
  EXPECT_TRUE(cap.find(">>> ").empty());
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(tx.send(passing(8)));  // the channel lives on for the others
}

TEST(LoggingLoop, EndsWithClosedOnceDrained) {
  logs::Capture cap;
  common::CancellationToken token;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(4);
  tx.send(passing(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(norvoc::logging_loop(token, std::move(rx))), "channel closed");
  EXPECT_EQ(cap.find(">>> ").size(), 1u);
}

TEST(LoggingLoop, DropsWhatIsStillWaitingWhenTheTokenIsCancelled) {
  logs::Capture cap;
  common::CancellationToken token;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(4);
  for (int i = 0; i < 3; ++i) tx.send(passing(i));
  token.cancel();
  EXPECT_EQ(run(norvoc::logging_loop(token, std::move(rx))), std::nullopt);
  EXPECT_TRUE(cap.find(">>> ").empty());
  EXPECT_TRUE(cap.contains("Log loop end"));
}

TEST(RrFileLoop, HandsEachPassingToTheWriterAsAListOfOne) {
  logs::Capture cap;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(16);
  common::CancellationToken token;
  std::mutex m;
  std::vector<std::pair<std::vector<p3::Passing>, std::string>> calls;
  auto writer = [&](const std::vector<p3::Passing>& ps, const std::string& path) {
    std::lock_guard g(m);
    calls.emplace_back(ps, path);
  };
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, norvoc::rr_file_loop("/tmp/x.txt", token, tx.subscribe(), writer),
                            asio::use_future);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) tx.send(passing(i));
        EXPECT_TRUE(co_await eventually([&] {
          std::lock_guard g(m);
          return calls.size() == 3;
        }));
        token.cancel();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(fut.get(), std::nullopt);
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].first, std::vector<p3::Passing>{passing(i)});
    EXPECT_EQ(calls[i].second, "/tmp/x.txt");
  }
  EXPECT_TRUE(cap.contains("Starting RR file append loop", "norvoc"));
  EXPECT_TRUE(cap.contains("RR loop end", "norvoc"));
}

TEST(RrFileLoop, EndsOnLagWithTheLoggingLoopsWarning) {
  logs::Capture cap;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(passing(i));
  int writes = 0;
  auto result = run(norvoc::rr_file_loop("f", common::CancellationToken(), std::move(rx),
                                         [&](const auto&, const auto&) { ++writes; }));
  EXPECT_EQ(result, "channel lagged by 3");
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(cap.contains("Ending logging loop", "norvoc"));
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
