#pragma once
// The tasks of one run and the wait for all of them.
//
// Each task has a slot; the results come back in slot order. A task ends with a
// common::TaskResult (success or an error text), or fails: an exception escaping it is its
// "panic", which ends the wait at once with the text "task <id> panicked with message
// "<what>"" (or "task <id> panicked" for an exception that is not a std::exception).
//
// Coroutine tasks run on a strand of their own, so a task's own select (`a || b`) is
// serialised. Blocking tasks run on a thread of their own and join like any other task.
// join() blocks the calling thread and must not be called from a worker of the runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/task.hpp"

namespace norvoc {

struct JoinResult {
  std::optional<std::string> failure;     // the first task failure, if any
  std::vector<common::TaskResult> results;  // every slot's result, when there was no failure
};

// Text of a task failure: "task 3 panicked with message \"boom\"" or "task 3 panicked".
std::string task_failure_text(std::uint64_t task_id, const std::exception_ptr& error);

class TaskSet {
 public:
  using BlockingBody = std::function<common::TaskResult()>;
  // Called on the failing task's thread with what it threw.
  using PanicReporter = std::function<void(std::exception_ptr error)>;

  // `slots`: the number of tasks the run will join. `blocking_grace`: how long the
  // destructor waits for blocking tasks that have not ended before it leaves them behind.
  explicit TaskSet(std::size_t slots, PanicReporter on_panic = {},
                   std::chrono::milliseconds blocking_grace = std::chrono::seconds(10));
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Spawns `task` on a new strand of `ioc`. Each slot is used once.
  void spawn(std::size_t slot, boost::asio::io_context& ioc,
             boost::asio::awaitable<common::TaskResult> task);
  // Runs `body` on a thread of its own, named `thread_name` for panic reports.
  void spawn_blocking(std::size_t slot, std::string thread_name, BlockingBody body);

  // Waits until every slot has a result, or until the first failure.
  JoinResult join();
  // The same, waiting at most `limit`; nullopt when some task is still running then.
  std::optional<JoinResult> join_for(std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds blocking_grace_;
};

}  // namespace norvoc
