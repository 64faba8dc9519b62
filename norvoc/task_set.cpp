/*
 * Runs a fixed number of tasks, as coroutines or on threads, and lets one caller wait for their
 * outcome. Both kinds of task claim a slot, then report to one shared state under its mutex,
 * either a result for the slot or a failure for the whole set. The waiting side sleeps on the
 * condition variable until the slots are full or a failure is there. Every slot must be spawned,
 * or a join without a failure never returns.
 */
#include "norvoc/task_set.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "common/panic.hpp"
#include "logs/debug_text.hpp"
#include "norvoc/debug_text.hpp"

namespace norvoc {

namespace {

// Counts across all task sets of the process, so the ids of a second set go on where the first
// stopped.
std::atomic<std::uint64_t> next_task_id{1};

std::string exception_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

bool has_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

std::string task_failure_text(std::uint64_t task_id, const std::exception_ptr& error) {
  if (error && has_message(error)) {
    return "task " + std::to_string(task_id) + " panicked with message " +
           logs::quoted_debug(exception_message(error));
  }
  return "task " + std::to_string(task_id) + " panicked";
}

// Held by shared_ptr from the set and from each task, so a task that outlives the set can still
// report.
struct TaskSet::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  // The outer optional is empty while the task runs; an empty TaskResult inside it means success.
  std::vector<std::optional<common::TaskResult>> results;
  std::vector<bool> used;
  std::optional<std::string> failure;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  PanicReporter on_panic;

  void finish(std::size_t slot, common::TaskResult result) {
    std::lock_guard lock(mutex);
    results[slot] = std::move(result);
    cv.notify_all();
  }

  // The slot stays without a result, so it is the failure text that wakes the waiting thread. The
  // reporter runs first and outside the lock; what it throws is swallowed, or the failure would
  // never be recorded.
  void fail(std::uint64_t id, const std::exception_ptr& error) {
    if (on_panic) {
      try {
        on_panic(error);
      } catch (...) {
      }
    }
    std::lock_guard lock(mutex);
    // The first failure wins; later ones reach the reporter only.
    if (!failure) failure = task_failure_text(id, error);
    cv.notify_all();
  }

  void claim(std::size_t slot) {
    std::lock_guard lock(mutex);
    if (slot >= used.size()) throw std::out_of_range("task slot out of range");
    if (used[slot]) throw std::logic_error("task slot used twice");
    used[slot] = true;
  }
};

TaskSet::TaskSet(std::size_t slots, PanicReporter on_panic,
                 std::chrono::milliseconds blocking_grace)
    : shared_(std::make_shared<Shared>()), blocking_grace_(blocking_grace) {
  shared_->results.resize(slots);
  shared_->used.resize(slots, false);
  shared_->on_panic = std::move(on_panic);
}

TaskSet::~TaskSet() {
  // Blocking tasks end when they see the token cancelled; one that does not within the grace
  // time is left behind (it only holds its own state), so the program can still end.
  const auto deadline = std::chrono::steady_clock::now() + blocking_grace_;
  std::unique_lock lock(shared_->mutex);
  auto threads = std::move(shared_->threads);
  for (auto& [thread, done] : threads) {
    // All threads share one deadline: three stuck tasks with a grace of 10 s cost 10 s together,
    // not 30.
    shared_->cv.wait_until(lock, deadline, [&] { return done->load(); });
    lock.unlock();
    // Looks again after the wait, so a task that ended just past the deadline is still joined.
    if (done->load()) {
      thread.join();
    } else {
      thread.detach();
    }
    lock.lock();
  }
}

void TaskSet::spawn(std::size_t slot, boost::asio::io_context& ioc,
                    boost::asio::awaitable<common::TaskResult> task) {
  // Claiming comes first, so a bad or repeated slot throws before anything is started.
  shared_->claim(slot);
  const auto id = next_task_id++;
  auto shared = shared_;
  boost::asio::co_spawn(
      boost::asio::make_strand(ioc), std::move(task),
      [shared, slot, id](std::exception_ptr error, common::TaskResult result) {
        if (error) {
          shared->fail(id, error);
        } else {
          shared->finish(slot, std::move(result));
        }
      });
}

void TaskSet::spawn_blocking(std::size_t slot, std::string thread_name, BlockingBody body) {
  shared_->claim(slot);
  const auto id = next_task_id++;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto shared = shared_;
  std::thread thread([shared, slot, id, done, name = std::move(thread_name),
                      body = std::move(body)] {
    common::set_thread_name(name);
    try {
      auto result = body();
      shared->finish(slot, std::move(result));
    } catch (...) {
      shared->fail(id, std::current_exception());
    }
    // The flag changes under the mutex, so the destructor can't miss the wake-up between testing
    // it and going to sleep.
    std::lock_guard lock(shared->mutex);
    *done = true;
    shared->cv.notify_all();
  });
  std::lock_guard lock(shared_->mutex);
  shared_->threads.emplace_back(std::move(thread), std::move(done));
}

JoinResult TaskSet::join() {
  // A 24-hour wait that runs out just starts again, so there is no overall limit.
  std::optional<JoinResult> out;
  while (!out) out = join_for(std::chrono::hours(24));
  return std::move(*out);
}

std::optional<JoinResult> TaskSet::join_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  const bool ended = shared_->cv.wait_for(lock, limit, [&] {
    // A failure ends the wait even while other tasks are still running.
    if (shared_->failure) return true;
    for (const auto& r : shared_->results) {
      if (!r) return false;
    }
    return true;
  });
  if (!ended) return std::nullopt;
  JoinResult out;
  if (shared_->failure) {
    out.failure = shared_->failure;
    return out;
  }
  // Copies the results, so a later call gives the same answer.
  for (auto& r : shared_->results) out.results.push_back(*r);
  return out;
}

}  // namespace norvoc
