#include "mylapsx2/run.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>

#include "logs/log.hpp"
#include "mylapsx2/testing/fake_sdk.hpp"

namespace mylapsx2 {
namespace {

using namespace std::chrono_literals;
using fake::FakeEvent;

// What the fakes of the run's parts saw.
struct Seen {
  std::mutex mutex;
  std::vector<p3::Passing> stored;
  int store_queries = 0;
  int database_tasks = 0;
  int sdk_loads = 0;
  std::optional<common::CancellationToken> token;
};

X2RunParts parts(Seen& seen) {
  X2RunParts p;
  p.last_passing_number = [&seen](const std::optional<std::string>&, std::uint32_t,
                                  std::uint8_t) -> common::Result<std::optional<std::uint64_t>> {
    ++seen.store_queries;
    return std::optional<std::uint64_t>{};
  };
  // Stores what it receives; after the cancellation, what is still queued.
  p.database_task = [&seen](std::string, std::uint32_t, std::uint8_t, common::Receiver<p3::Passing> rx,
                            common::CancellationToken token) -> common::TaskResult {
    {
      std::lock_guard lock(seen.mutex);
      ++seen.database_tasks;
    }
    for (;;) {
      const bool cancelled = token.is_cancelled();
      auto r = cancelled ? rx.try_recv() : rx.recv_for(20ms);
      if (r) {
        std::this_thread::sleep_for(5ms);  // a slow store
        std::lock_guard lock(seen.mutex);
        seen.stored.push_back(*r.value);
      } else if (cancelled) {
        return std::nullopt;
      }
    }
  };
  p.websocket_server = [](std::uint16_t, common::Sender<p3::Passing>,
                          common::CancellationToken token) -> boost::asio::awaitable<common::TaskResult> {
    co_await token.cancelled();
    co_return std::nullopt;
  };
  p.load_sdk = [&seen]() -> common::Result<sdk::Api> {
    ++seen.sdk_loads;
    return fake::api();
  };
  p.clock = sim::system_clock_source();
  p.mock_period = 1ms;
  return p;
}

X2Params sdk_params() {
  X2Params p;
  p.hostname = "x2.local";
  p.username = "timer";
  p.password = "s3cret";
  p.db_url = "mysql://fake";
  p.log_passings = true;
  return p;
}

TEST(X2Run, SdkModeStoresWhatIsQueuedBeforeItEnds) {
  fake::FakeScript script;
  FakeEvent connect;
  connect.type = FakeEvent::Type::Connect;
  connect.value = 1;
  script.pumps[1] = {connect};
  FakeEvent batch;
  batch.type = FakeEvent::Type::Passings;
  batch.handle = 2;
  for (std::uint32_t n = 1; n <= 20; ++n) {
    fake::FakePassing p;
    p.number = n;
    p.transponder_id = 7;
    p.time_us = 1'700'000'000'000'000;
    batch.passings.emplace_back(p);
  }
  script.pumps[2] = {batch};
  FakeEvent lost;
  lost.type = FakeEvent::Type::State;
  lost.value = 9;
  script.pumps[3] = {lost};
  fake::reset(script);

  Seen seen;
  norvoc::Runtime runtime(2);
  const auto error = run_x2(sdk_params(), parts(seen), runtime);
  EXPECT_EQ(error, std::optional<std::string>("Server forced a connection close"));
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.stored.size(), 20u);
  for (std::uint32_t n = 1; n <= 20; ++n) EXPECT_EQ(seen.stored[n - 1].passing_number, n);
  EXPECT_EQ(seen.stored[0].decoder_id, "00:11:22:33:44:55");
  runtime.shutdown();
}

TEST(X2Run, FailuresBeforeAnyTaskStarts) {
  {
    Seen seen;
    auto p = parts(seen);
    p.last_passing_number = [](const std::optional<std::string>&, std::uint32_t,
                               std::uint8_t) -> common::Result<std::optional<std::uint64_t>> {
      return common::make_error("Invalid DB connection url x://****@h");
    };
    norvoc::Runtime runtime(1);
    EXPECT_EQ(run_x2(sdk_params(), p, runtime), std::optional<std::string>("Invalid DB connection url x://****@h"));
    EXPECT_EQ(seen.database_tasks, 0);
    EXPECT_EQ(seen.sdk_loads, 0);
  }
  {
    Seen seen;
    auto p = parts(seen);
    p.load_sdk = []() -> common::Result<sdk::Api> { return common::make_error("no library"); };
    norvoc::Runtime runtime(1);
    EXPECT_EQ(run_x2(sdk_params(), p, runtime), std::optional<std::string>("no library"));
    EXPECT_EQ(seen.database_tasks, 0);
  }
}

TEST(X2Run, MockModeNeverLoadsTheSdkAndJoinsTheTaskErrors) {
  Seen seen;
  auto p = parts(seen);
  p.database_task = [](std::string, std::uint32_t, std::uint8_t, common::Receiver<p3::Passing>,
                       common::CancellationToken token) -> common::TaskResult {
    std::this_thread::sleep_for(20ms);
    token.cancel();
    return std::string("A");
  };
  p.websocket_server = [](std::uint16_t, common::Sender<p3::Passing>,
                          common::CancellationToken token) -> boost::asio::awaitable<common::TaskResult> {
    co_await token.cancelled();
    co_return std::string("B");
  };
  auto params = sdk_params();
  params.mock_mode = true;
  params.log_passings = false;
  params.websocket_port = 1;
  norvoc::Runtime runtime(2);
  logs::Capture log;
  EXPECT_EQ(run_x2(params, p, runtime), std::optional<std::string>("A,B"));
  EXPECT_EQ(seen.sdk_loads, 0);
  EXPECT_TRUE(log.contains("All done, cancelling", "mylaps_x2"));
}

TEST(X2Run, MockModeEndsAtOnceWhenATaskFails) {
  Seen seen;
  auto p = parts(seen);
  auto token_seen = std::make_shared<std::optional<common::CancellationToken>>();
  p.websocket_server = [token_seen](std::uint16_t, common::Sender<p3::Passing>,
                                    common::CancellationToken token)
      -> boost::asio::awaitable<common::TaskResult> {
    *token_seen = token;
    throw std::runtime_error("boom");
    co_return std::nullopt;
  };
  auto params = sdk_params();
  params.mock_mode = true;
  params.db_url.reset();
  params.websocket_port = 1;
  norvoc::Runtime runtime(2);
  logs::Capture log;
  const auto error = run_x2(params, p, runtime);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(std::regex_match(*error, std::regex(R"(task \d+ panicked with message "boom")"))) << *error;
  ASSERT_TRUE(token_seen->has_value());
  EXPECT_TRUE((*token_seen)->is_cancelled());
  EXPECT_TRUE(log.contains("Inactivated task DB", "mylaps_x2"));
}

}  // namespace
}  // namespace mylapsx2
