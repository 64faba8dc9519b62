/*
 * Exercises a task set that runs coroutines and blocking functions in numbered slots and joins
 * them into results ordered by slot. Cancellation tokens decide when the waiting tasks may end, so
 * the tests control overlap without relying on sleeps in the tasks. Failures are checked both as
 * the text returned by the join and as the exception given to the handler.
 */
#include "norvoc/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "common/cancellation.hpp"
#include "norvoc/runtime.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<common::TaskResult> ends_with(common::TaskResult r) { co_return r; }

// The co_return is never reached, but it makes this function a coroutine. Without it the exception
// would leave at the call, before the task was spawned.
asio::awaitable<common::TaskResult> throws(std::string what) {
  throw std::runtime_error(what);
  co_return std::nullopt;
}

// Takes the token by value so that the coroutine frame owns its copy while suspended.
asio::awaitable<common::TaskResult> waits_for(common::CancellationToken token) {
  co_await token.cancelled();
  co_return std::nullopt;
}

TEST(TaskSet, ResultsComeBackInSlotOrderWhateverOrderTheyEndIn) {
  norvoc::Runtime rt(2);
  common::CancellationToken token;
  norvoc::TaskSet tasks(3);
  tasks.spawn(0, rt.context(), waits_for(token));
  tasks.spawn(1, rt.context(), ends_with("second"));
  // Slot 0 stays suspended until this function cancels the token, so it cannot end before slot 2
  // has begun.
  tasks.spawn_blocking(2, "t", [&] {
    token.cancel();
    return common::TaskResult("third");
  });
  auto joined = tasks.join();
  ASSERT_FALSE(joined.failure);
  EXPECT_EQ(joined.results,
            (std::vector<common::TaskResult>{std::nullopt, "second", "third"}));
}

TEST(TaskSet, JoinForGivesUpWhileATaskRuns) {
  norvoc::Runtime rt(2);
  common::CancellationToken token;
  norvoc::TaskSet tasks(2);
  tasks.spawn(0, rt.context(), waits_for(token));
  tasks.spawn(1, rt.context(), ends_with("done"));
  // Giving up does not use up the set: the later call still returns both results, including that
  // of slot 1.
  EXPECT_FALSE(tasks.join_for(std::chrono::milliseconds(20)).has_value());
  token.cancel();
  const auto joined = tasks.join_for(std::chrono::seconds(10));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->results, (std::vector<common::TaskResult>{std::nullopt, "done"}));
}

TEST(TaskSet, AThrowingTaskEndsTheWaitAtOnceWithItsFailureText) {
  norvoc::Runtime rt(2);
  common::CancellationToken never;
  std::string reported;
  // The handler writes to a local that is declared before the set and so outlives it.
  norvoc::TaskSet tasks(2, [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reported = x.what();
    }
  });
  tasks.spawn(0, rt.context(), waits_for(never));
  tasks.spawn(1, rt.context(), throws("boom \"x\""));
  auto joined = tasks.join();
  ASSERT_TRUE(joined.failure);
  // The task number is not fixed, hence the digits pattern. The message is quoted with its inner
  // quotes escaped, while the handler below gets the raw text.
  EXPECT_TRUE(std::regex_match(*joined.failure,
                               std::regex(R"(task \d+ panicked with message "boom \\"x\\"")")))
      << *joined.failure;
  EXPECT_EQ(reported, "boom \"x\"");
  // Slot 0 is still waiting after the failed join; this lets it finish.
  never.cancel();
}

TEST(TaskSet, ABlockingTaskThatThrowsSomethingElseIsAPanicWithoutMessage) {
  norvoc::TaskSet tasks(1);
  // An int has no what() text, and the full match below rejects any message part.
  tasks.spawn_blocking(0, "t", []() -> common::TaskResult { throw 42; });
  auto joined = tasks.join();
  ASSERT_TRUE(joined.failure);
  EXPECT_TRUE(std::regex_match(*joined.failure, std::regex(R"(task \d+ panicked)")));
}

TEST(TaskSet, ASlotIsUsedOnce) {
  norvoc::Runtime rt(1);
  norvoc::TaskSet tasks(1);
  tasks.spawn(0, rt.context(), ends_with(std::nullopt));
  EXPECT_THROW(tasks.spawn(0, rt.context(), ends_with(std::nullopt)), std::logic_error);
  // Slot 1 lies outside a set of one, whose only valid index is 0.
  EXPECT_THROW(tasks.spawn_blocking(1, "t", [] { return common::TaskResult(); }), std::out_of_range);
  tasks.join();
}

TEST(TaskSet, LeavesBehindABlockingTaskThatDoesNotEndInItsGraceTime) {
  // Shared ownership keeps the token alive for the task, which outlives the set.
  auto release = std::make_shared<common::CancellationToken>();
  {
    norvoc::TaskSet tasks(1, {}, std::chrono::milliseconds(20));
    tasks.spawn_blocking(0, "t", [release] {
      release->wait_for(std::chrono::seconds(30));
      return common::TaskResult();
    });
  }  // returns after the grace time although the task still runs
  release->cancel();
}

}  // namespace
