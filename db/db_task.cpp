#include "db/db_task.hpp"

#include <deque>
#include <thread>

#include "logs/log.hpp"

namespace db {

namespace {

constexpr const char* kTarget = "norvoc_db";
using Clock = std::chrono::steady_clock;

std::string number_debug(const p3::Passing& p) {
  return p.passing_number ? fmt::format("Some({})", *p.passing_number) : std::string("None");
}

bool is_break(const p3::Passing& p) { return p.msg == "TEST_BREAK"; }

class DbLoop {
 public:
  DbLoop(PassingStore& store, common::Receiver<p3::Passing>& rx, const common::CancellationToken& token,
         const DbTaskOptions& options)
      : store_(store), rx_(rx), token_(token), options_(options),
        capacity_(std::max<std::size_t>(1, options.retry_queue_capacity)) {}

  void run() {
    auto next_retry = Clock::now() + options_.retry_interval;
    while (!token_.is_cancelled()) {
      if (!queue_.empty() && Clock::now() >= next_retry) {
        retry_queue();
        next_retry = Clock::now() + options_.retry_interval;
        continue;
      }
      auto wait = options_.idle_wait;
      if (!queue_.empty()) {
        const auto until_retry =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_retry - Clock::now());
        wait = std::clamp(until_retry, std::chrono::milliseconds(0), wait);
      }
      auto received = rx_.recv_for(wait);
      if (!received) {
        if (received.error.kind == common::RecvError::Kind::Empty) continue;
        logs::error(kTarget, "Unexpected error with db {}, exiting", received.error.text());
        break;
      }
      p3::Passing& passing = *received.value;
      if (is_break(passing)) break;
      logs::debug(kTarget, "Received  for db {}", p3::display_passing(passing));
      if (!queue_.empty()) {
        // The store failed lately: queue behind the held passings rather than spend two
        // attempts on each new one, which on an unreachable server would make the task
        // fall behind the channel. The queue's retries store them as soon as it is back.
        hold(std::move(passing));
        continue;
      }
      if (auto failed = insert_with_retry(store_, passing, options_.retry_pause)) {
        logs::warn(kTarget, "Error inserting to DB, {}, retrying...", *failed);
        hold(std::move(passing));
      } else {
        logs::debug(kTarget, "Inserted passing {}", number_debug(passing));
        retry_queue();
      }
    }
    shut_down();
    logs::debug(kTarget, "Closing DB, exiting");
    token_.cancel();
  }

 private:
  // Keeps a passing for a later retry, or gives it up when the queue is full. The newest
  // failure is the one given up: the stored passings then stay a run without gaps from
  // the start, so a decoder asked to resend from the last stored number fills the rest.
  void hold(p3::Passing passing) {
    if (queue_.size() >= capacity_) {
      logs::error(kTarget, "Retry queue full ({} passings), giving up storing {}: {}", capacity_,
                  p3::display_passing(passing), p3::passing_to_json_text(passing));
      return;
    }
    queue_.push_back(std::move(passing));
    logs::debug(kTarget, "Holding passing {} for a later retry ({} waiting)",
                number_debug(queue_.back()), queue_.size());
  }

  // Tries the oldest queued passing, and the next one after each success. A passing that
  // fails again goes to the back so one that can never be stored doesn't block the rest.
  void retry_queue() {
    const std::size_t turns = queue_.size();
    for (std::size_t i = 0; i < turns && !queue_.empty() && !token_.is_cancelled(); ++i) {
      p3::Passing passing = std::move(queue_.front());
      queue_.pop_front();
      if (auto failed = store_.insert(passing)) {
        logs::warn(kTarget, "Error inserting to DB, {}, retrying...", *failed);
        queue_.push_back(std::move(passing));
        return;
      }
      logs::debug(kTarget, "Inserted passing {}", number_debug(passing));
      if (queue_.empty()) logs::info(kTarget, "Every passing held for retry is stored");
    }
  }

  // Stores what is still waiting (in the receiver, then the queue) within the limit and
  // logs each passing that stays unstored.
  void shut_down() {
    const auto deadline = Clock::now() + options_.shutdown_limit;
    for (;;) {
      auto received = rx_.try_recv();
      if (!received) break;
      if (is_break(*received.value)) continue;
      logs::debug(kTarget, "Received  for db {}", p3::display_passing(*received.value));
      queue_.push_back(std::move(*received.value));
    }
    if (queue_.empty()) return;
    logs::info(kTarget, "Storing {} passings still waiting before closing", queue_.size());
    std::size_t turns = queue_.size();
    while (turns-- > 0 && Clock::now() < deadline) {
      p3::Passing passing = std::move(queue_.front());
      queue_.pop_front();
      if (auto failed = store_.insert(passing)) {
        logs::warn(kTarget, "Error inserting to DB, {}", *failed);
        queue_.push_back(std::move(passing));
      } else {
        logs::debug(kTarget, "Inserted passing {}", number_debug(passing));
      }
    }
    for (const auto& passing : queue_) {
      logs::error(kTarget, "Closing DB, giving up storing {}: {}", p3::display_passing(passing),
                  p3::passing_to_json_text(passing));
    }
    queue_.clear();
  }

  PassingStore& store_;
  common::Receiver<p3::Passing>& rx_;
  const common::CancellationToken& token_;
  const DbTaskOptions& options_;
  const std::size_t capacity_;
  std::deque<p3::Passing> queue_;
};

}  // namespace

std::optional<std::string> insert_with_retry(PassingStore& store, const p3::Passing& passing,
                                             std::chrono::milliseconds pause) {
  auto failed = store.insert(passing);
  if (!failed) return std::nullopt;
  logs::debug(kTarget, "Inserting error {}, retrying", *failed);
  std::this_thread::sleep_for(pause);
  return store.insert(passing);
}

common::TaskResult run_db_loop(PassingStore& store, common::Receiver<p3::Passing>& rx,
                               const common::CancellationToken& token, const DbTaskOptions& options) {
  DbLoop(store, rx, token, options).run();
  return std::nullopt;
}

common::TaskResult database_task(std::string url, std::uint32_t timeout_ms, std::uint8_t pool_max,
                                 common::Receiver<p3::Passing> rx, common::CancellationToken token) {
  logs::debug(kTarget, "Starting db loop");
  auto store = connect_store(url, timeout_ms, pool_max);
  if (!store) return store.error();
  return run_db_loop(**store, rx, token);
}

}  // namespace db
