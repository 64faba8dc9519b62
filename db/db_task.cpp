#include "db/db_task.hpp"

#include <algorithm>
#include <deque>
#include <span>
#include <thread>
#include <vector>

#include "logs/log.hpp"

namespace db {

namespace {

constexpr const char* kTarget = "norvoc_db";
using Clock = DbTaskOptions::Clock;
using Kind = common::RecvError::Kind;

std::string number_debug(const p3::Passing& p) {
  return p.passing_number ? fmt::format("Some({})", *p.passing_number) : std::string("None");
}

std::string number_text(const p3::Passing& p) {
  return p.passing_number ? std::to_string(*p.passing_number) : std::string("none");
}

// "1-3,7,9-10,none": the numbers in order, consecutive runs joined.
std::string number_ranges(const std::vector<const p3::Passing*>& passings) {
  std::string out;
  auto add = [&](const std::string& piece) {
    if (!out.empty()) out += ',';
    out += piece;
  };
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  auto flush = [&] {
    if (!first) return;
    add(*first == *last ? std::to_string(*first) : fmt::format("{}-{}", *first, *last));
    first.reset();
  };
  for (const auto* p : passings) {
    if (!p->passing_number) {
      flush();
      add("none");
      continue;
    }
    const auto n = *p->passing_number;
    if (first && n == *last + 1) {
      last = n;
      continue;
    }
    flush();
    first = last = n;
  }
  flush();
  return out;
}

bool is_break(const p3::Passing& p) { return p.msg == "TEST_BREAK"; }

// A passing the server refused, waiting for its next attempt.
struct Refused {
  p3::Passing passing;
  unsigned retries_left;
  Clock::time_point due;
};

// A run of passings dropped because the retry queue was full.
struct DropRun {
  std::size_t count = 0;
  std::string first;
  std::string last;
};

class DbLoop {
 public:
  DbLoop(PassingStore& store, common::Receiver<p3::Passing>& rx, const common::CancellationToken& token,
         const DbTaskOptions& options)
      : store_(store), rx_(rx), token_(token), options_(options),
        capacity_(std::max<std::size_t>(1, options.retry_queue_capacity)),
        max_batch_(std::max<std::size_t>(1, options.max_batch)) {}

  void run() {
    next_retry_ = now() + options_.retry_interval;
    bool stop = false;
    while (!stop && !token_.is_cancelled()) {
      retry_due();
      auto received = rx_.recv_for(wait_time());
      if (!received) {
        if (received.error.kind == Kind::Empty) continue;
        if (received.error.kind == Kind::Lagged) {
          logs::error(kTarget, "Database output fell behind, {} passings missed", received.error.missed);
          continue;
        }
        if (token_.is_cancelled()) break;
        logs::error(kTarget, "Unexpected error with db {}, exiting", received.error.text());
        break;
      }
      stop = take_batch(std::move(*received.value));
    }
    if (!stop) drain();
    shut_down();
    logs::debug(kTarget, "Closing DB, exiting");
    token_.cancel();
  }

 private:
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

  // How long the next receive may wait: until the next retry that is due, at most idle_wait.
  std::chrono::milliseconds wait_time() const {
    auto wait = options_.idle_wait;
    const auto t = now();
    auto until = [&](Clock::time_point due) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(due - t, Clock::duration::zero())));
    };
    if (!queue_.empty()) until(next_retry_);
    for (const auto& r : refused_) until(r.due);
    return wait;
  }

  // `first` and everything else waiting, up to a batch; stored or held. True on "TEST_BREAK".
  bool take_batch(p3::Passing first) {
    std::vector<p3::Passing> batch;
    batch.push_back(std::move(first));
    rx_.take_ready(batch, max_batch_ - 1);
    bool stop = false;
    auto brk = std::find_if(batch.begin(), batch.end(), is_break);
    if (brk != batch.end()) {
      batch.erase(brk, batch.end());
      stop = true;
    }
    for (const auto& p : batch) logs::debug(kTarget, "Received  for db {}", p3::display_passing(p));
    if (!queue_.empty()) {
      // The server was unreachable lately: queue behind the held passings rather than spend
      // an attempt on each new batch; the queue's retries store them once it is back.
      for (auto& p : batch) hold(std::move(p));
      return stop;
    }
    store(std::move(batch), retries_for_new());
    return stop;
  }

  unsigned retries_for_new() const { return options_.refused_retries; }

  // One request for the batch; each passing that is not stored goes where its outcome says.
  // `retries_left` applies to refused ones. Returns true when the server was reachable.
  bool store(std::vector<p3::Passing> batch, unsigned retries_left) {
    if (batch.empty()) return true;
    const auto outcomes = store_.insert_many(batch);
    bool reachable = true;
    bool warned = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const InsertOutcome outcome =
          i < outcomes.size() ? outcomes[i] : InsertOutcome{InsertStatus::unreachable, "no answer"};
      switch (outcome.status) {
        case InsertStatus::stored:
          logs::debug(kTarget, "Inserted passing {}", number_debug(batch[i]));
          break;
        case InsertStatus::refused:
          refuse(std::move(batch[i]), retries_left, outcome.error);
          break;
        case InsertStatus::unreachable:
          if (!warned) {
            logs::warn(kTarget, "Error inserting to DB, {}, retrying...", outcome.error);
            warned = true;
          }
          reachable = false;
          hold(std::move(batch[i]));
          break;
      }
    }
    return reachable;
  }

  void refuse(p3::Passing passing, unsigned retries_left, const std::string& error) {
    if (retries_left == 0) {
      logs::error(kTarget, "The database refused passing {}, giving it up: {}: {}",
                  p3::display_passing(passing), error, p3::passing_to_json_text(passing));
      return;
    }
    const auto due = now() + options_.retry_pause;
    logs::warn(kTarget, "The database refused passing {}: {}, trying again", p3::display_passing(passing),
               error);
    refused_.push_back({std::move(passing), retries_left - 1, due});
  }

  // Keeps a passing for a later retry, or drops it when the queue is full. The newest is
  // the one dropped: the stored passings then stay a run without gaps from the start, so a
  // decoder asked to resend from the last stored number fills the rest.
  void hold(p3::Passing passing) {
    if (queue_.size() >= capacity_) {
      if (drops_.count == 0) drops_.first = number_text(passing);
      drops_.last = number_text(passing);
      ++drops_.count;
      return;
    }
    report_drops();
    queue_.push_back(std::move(passing));
  }

  void report_drops() {
    if (drops_.count == 0) return;
    logs::error(kTarget,
                "Retry queue full ({} passings): {} passings not stored, passing numbers {} to {}",
                capacity_, drops_.count, drops_.first, drops_.last);
    drops_ = {};
  }

  // Retries what is due: the refused passings whose pause is over, and the queue on its
  // interval (oldest first, a batch at a time while the server answers).
  void retry_due() {
    const auto t = now();
    if (!refused_.empty()) {
      std::vector<Refused> due;
      std::vector<Refused> later;
      for (auto& r : refused_) (r.due <= t ? due : later).push_back(std::move(r));
      refused_ = std::move(later);
      for (auto& r : due) store({std::move(r.passing)}, r.retries_left);
    }
    if (!queue_.empty() && t >= next_retry_) {
      retry_queue();
      next_retry_ = now() + options_.retry_interval;
    }
  }

  // Returns false when the server stayed unreachable.
  bool retry_queue() {
    const std::size_t rounds = (queue_.size() + max_batch_ - 1) / max_batch_;
    for (std::size_t i = 0; i < rounds && !queue_.empty(); ++i) {
      const std::size_t n = std::min(max_batch_, queue_.size());
      std::vector<p3::Passing> batch(std::make_move_iterator(queue_.begin()),
                                     std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      // Whatever fails again goes back to the front, in its order.
      std::deque<p3::Passing> rest = std::move(queue_);
      queue_.clear();
      const bool reachable = store(std::move(batch), options_.refused_retries);
      for (auto& p : rest) queue_.push_back(std::move(p));
      if (!reachable) return false;
      if (queue_.empty()) logs::info(kTarget, "Every passing held for retry is stored");
    }
    report_drops();
    return true;
  }

  // After cancellation: takes what the channel still holds until it is closed (the run
  // closes it once the decoder has stopped) or stays empty for drain_idle.
  void drain() {
    for (;;) {
      auto received = rx_.recv_for(options_.drain_idle);
      if (received) {
        if (take_batch(std::move(*received.value))) return;
        continue;
      }
      if (received.error.kind != Kind::Lagged) return;  // closed, or empty for drain_idle
    }
  }

  // Stores what is held (refused passings without further pauses, the queue) within the
  // limit; one error record for whatever stays unstored.
  void shut_down() {
    const auto deadline = Clock::now() + options_.shutdown_limit;
    std::size_t held = queue_.size() + refused_.size();
    if (held > 0) logs::info(kTarget, "Storing {} passings still waiting before closing", held);
    while (!refused_.empty() && Clock::now() < deadline) {
      Refused r = std::move(refused_.front());
      refused_.erase(refused_.begin());
      auto outcome = store_.insert_many(std::span<const p3::Passing>(&r.passing, 1));
      if (!outcome.empty() && outcome[0].status == InsertStatus::stored) {
        logs::debug(kTarget, "Inserted passing {}", number_debug(r.passing));
      } else if (!outcome.empty() && outcome[0].status == InsertStatus::refused && r.retries_left > 0) {
        r.retries_left--;
        refused_.push_back(std::move(r));
      } else {
        if (!outcome.empty() && outcome[0].status == InsertStatus::refused) {
          logs::error(kTarget, "The database refused passing {}, giving it up: {}: {}",
                      p3::display_passing(r.passing), outcome[0].error,
                      p3::passing_to_json_text(r.passing));
        } else {
          queue_.push_back(std::move(r.passing));
        }
      }
    }
    while (!queue_.empty() && Clock::now() < deadline) {
      if (!retry_queue()) {
        // Unreachable: try again shortly while time is left.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            options_.retry_pause,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
      }
    }
    report_drops();
    std::vector<const p3::Passing*> left;
    for (const auto& r : refused_) left.push_back(&r.passing);
    for (const auto& p : queue_) left.push_back(&p);
    if (!left.empty()) {
      logs::error(kTarget, "Closing DB: {} passings not stored, passing numbers {}", left.size(),
                  number_ranges(left));
    }
    refused_.clear();
    queue_.clear();
  }

  PassingStore& store_;
  common::Receiver<p3::Passing>& rx_;
  const common::CancellationToken& token_;
  const DbTaskOptions& options_;
  const std::size_t capacity_;
  const std::size_t max_batch_;
  std::deque<p3::Passing> queue_;
  std::vector<Refused> refused_;
  DropRun drops_;
  Clock::time_point next_retry_;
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
