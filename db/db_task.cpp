#include "db/db_task.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "logs/log.hpp"
#include "p3/number_runs.hpp"

namespace db {

namespace {

constexpr const char* kDbTaskTarget = "norvoc_db";
using Clock = DbTaskOptions::Clock;
using Kind = common::RecvError::Kind;

std::string number_debug(const p3::Passing& p) {
  return p.passing_number ? fmt::format("Some({})", *p.passing_number) : std::string("None");
}

std::string number_text(const p3::Passing& p) {
  return p.passing_number ? std::to_string(*p.passing_number) : std::string("none");
}

// "1-3,7,9-10,none": the numbers in order, consecutive runs joined.
std::string number_ranges(const std::vector<std::optional<std::uint64_t>>& numbers) {
  p3::PassingNumberRuns runs;
  for (const auto& number : numbers) runs.add(number);
  return runs.text();
}

bool is_break(const p3::Passing& p) { return p.msg == "TEST_BREAK"; }

// A passing held by the task, with the store's mark of its earlier attempts.
struct Entry {
  StoreItem item;
  bool maybe_stored = false;  // an attempt was sent and its answer lost
};

// A passing the server refused, waiting for its next attempt.
struct Refused {
  Entry entry;
  unsigned retries_left;
  Clock::time_point due;
};

// A run of passings dropped because the retry queue was full.
struct DropRun {
  std::size_t count = 0;
  std::string first;
  std::string last;
};

// Runs the store's calls, one at a time, on a thread of its own. The thread keeps a handle
// on the store, so a call that the loop leaves behind at its end can still finish safely.
class StoreCaller {
 public:
  // What a call took and what became of each.
  struct Result {
    std::vector<Entry> entries;
    std::vector<InsertOutcome> outcomes;
    unsigned retries_left = 0;  // for refused ones
  };

  explicit StoreCaller(StoreHandle store) : shared_(std::make_shared<Shared>()) {
    shared_->store = std::move(store);
    thread_ = std::thread([shared = shared_] { work(*shared); });
  }
  StoreCaller(const StoreCaller&) = delete;
  StoreCaller& operator=(const StoreCaller&) = delete;
  ~StoreCaller() {
    bool idle = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->quit = true;
      idle = !shared_->job;
    }
    shared_->cv.notify_all();
    // A call still blocked in the client library is left to end on its own.
    if (idle) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  bool busy() const { return busy_; }
  // How many passings the call in flight took.
  std::size_t in_flight() const { return busy_ ? in_flight_numbers_.size() : 0; }

  void start(std::vector<Entry> entries, unsigned retries_left) {
    in_flight_numbers_.clear();
    for (const auto& e : entries) in_flight_numbers_.push_back(e.item.passing.passing_number);
    busy_ = true;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->job = Result{std::move(entries), {}, retries_left};
    }
    shared_->cv.notify_all();
  }

  // Waits up to `limit` for the call in flight; its result once it has ended.
  std::optional<Result> wait(std::chrono::milliseconds limit) {
    if (!busy_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->done_cv.wait_for(lock, limit, [&] { return shared_->result.has_value(); });
    if (!shared_->result) return std::nullopt;
    Result r = std::move(*shared_->result);
    shared_->result.reset();
    busy_ = false;
    return r;
  }

  // The passing numbers of the call in flight.
  const std::vector<std::optional<std::uint64_t>>& in_flight_numbers() const { return in_flight_numbers_; }

  void abort() { shared_->store->abort_calls(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable done_cv;
    StoreHandle store;
    std::optional<Result> job;     // handed to the thread, until it hands back
    std::optional<Result> result;  // handed back
    bool quit = false;
  };

  static void work(Shared& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.cv.wait(lock, [&] { return s.job.has_value() || s.quit; });
      if (!s.job) return;
      Result job = std::move(*s.job);
      lock.unlock();
      std::vector<StoreItem> items;
      items.reserve(job.entries.size());
      for (auto& e : job.entries) items.push_back(std::move(e.item));
      auto outcomes = s.store->insert_items(items);
      for (std::size_t i = 0; i < items.size(); ++i) job.entries[i].item = std::move(items[i]);
      job.outcomes = std::move(outcomes);
      lock.lock();
      s.job.reset();
      s.result = std::move(job);
      s.done_cv.notify_all();
      if (s.quit) return;
    }
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool busy_ = false;
  std::vector<std::optional<std::uint64_t>> in_flight_numbers_;
};

// How long the loop waits for a call in flight before it looks at the channel again.
constexpr std::chrono::milliseconds kPollWhileCalling{10};

class DbLoop {
 public:
  DbLoop(StoreHandle store, common::Receiver<p3::Passing>& rx, const common::CancellationToken& token,
         const DbTaskOptions& options)
      : answer_limit_(options.answer_limit.value_or(2 * store->read_timeout())),
        caller_(std::move(store)), rx_(rx), token_(token), options_(options),
        capacity_(std::max<std::size_t>(1, options.retry_queue_capacity)),
        max_batch_(std::max<std::size_t>(1, options.max_batch)) {}

  void run() {
    next_retry_ = now();
    for (;;) {
      if (!stopping_ && token_.is_cancelled()) begin_stop(true);
      if (auto r = caller_.wait(std::chrono::milliseconds(0))) handle(std::move(*r));
      if (stopping_) {
        if (channel_done_ && held() == 0) break;
        // A call in flight gets its share of the limit to end once aborted.
        if (Clock::now() >= deadline_ - (caller_.busy() ? options_.abort_grace : std::chrono::milliseconds(0))) break;
      }
      dispatch();
      read();
    }
    finish();
    logs::debug(kDbTaskTarget, "Closing DB, exiting");
    token_.cancel();
  }

 private:
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

  std::size_t held() const { return queue_.size() + refused_.size() + caller_.in_flight(); }

  void begin_stop(bool drain) {
    stopping_ = true;
    channel_done_ = channel_done_ || !drain;
    deadline_ = Clock::now() + options_.shutdown_limit;
    last_received_ = Clock::now();
    if (held() > 0) logs::info(kDbTaskTarget, "Storing {} passings still waiting before closing", held());
  }

  // Starts a call when the store is free and something is due: refused passings whose
  // pause is over, else the oldest of the queue (at once while the server answers, on the
  // retry interval while it does not).
  void dispatch() {
    if (caller_.busy()) return;
    const auto t = now();
    if (!refused_.empty()) {
      std::vector<Entry> due;
      unsigned retries = options_.refused_retries;
      for (auto it = refused_.begin(); it != refused_.end();) {
        // While stopping there is no time for the pauses.
        if ((stopping_ || it->due <= t) && (due.empty() || it->retries_left == retries)) {
          retries = it->retries_left;
          due.push_back(std::move(it->entry));
          it = refused_.erase(it);
        } else {
          ++it;
        }
      }
      if (!due.empty()) {
        call_started_ = now();
        caller_.start(std::move(due), retries);
        return;
      }
    }
    if (queue_.empty()) return;
    if (down_ && t < next_retry_) return;
    const std::size_t n = std::min(max_batch_, queue_.size());
    std::vector<Entry> batch(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    call_started_ = now();
    caller_.start(std::move(batch), options_.refused_retries);
  }

  // How long a receive may wait: until the next retry that is due, at most idle_wait.
  std::chrono::milliseconds wait_time() const {
    auto wait = options_.idle_wait;
    const auto t = now();
    auto until = [&](Clock::time_point due) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(due - t, Clock::duration::zero())));
    };
    if (!queue_.empty() && down_) until(next_retry_);
    for (const auto& r : refused_) until(r.due);
    if (stopping_) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(deadline_ - Clock::now(), Clock::duration::zero())));
    }
    return wait;
  }

  // Whether the server is unreachable: the last call failed so, or the call in flight has
  // had no answer for longer than the store's own time-out would allow.
  bool unreachable() const { return down_ || (caller_.busy() && now() - call_started_ >= answer_limit_); }

  // Whether passings are dropped for the store: only when the server is unreachable, the
  // queue is full and the channel behind the task is full as well, so that the decoder
  // would otherwise be held back. A server that answers, however slowly, holds the decoder
  // back instead, and so does one not yet known to be unreachable.
  bool dropping() const {
    return !stopping_ && held() >= capacity_ && unreachable() && rx_.backlog() >= rx_.capacity();
  }

  // Room in the queue for passings from the channel. While stopping every passing is
  // taken, to be stored or named at the end. While dropping, a batch is taken from the
  // channel (and dropped by hold()), which is what the decoder is waiting for.
  std::size_t room() const {
    if (stopping_) return std::numeric_limits<std::size_t>::max();
    const std::size_t h = held();
    if (h < capacity_) return capacity_ - h;
    return dropping() ? max_batch_ : 0;
  }

  // Takes passings from the channel while there is room; waits for the call in flight, or
  // for the channel when no call is in flight.
  void read() {
    const std::size_t space = channel_done_ ? 0 : room();
    if (space == 0) {
      // With the queue full and the server unreachable, the channel is looked at often:
      // once it is full the decoder waits until passings are dropped.
      const auto wait = unreachable() ? kPollWhileCalling : options_.idle_wait;
      if (caller_.busy()) {
        if (auto r = caller_.wait(wait)) handle(std::move(*r));
      } else if (unreachable() && !stopping_) {
        std::this_thread::sleep_for(std::min(wait, std::max(std::chrono::milliseconds(1), wait_time())));
      } else if (stopping_ || !queue_.empty() || !refused_.empty()) {
        // Nothing to read any more: only the pauses of the retries are left.
        std::this_thread::sleep_for(std::max(std::chrono::milliseconds(1), wait_time()));
      }
      return;
    }
    const bool calling = caller_.busy();
    auto received = calling ? rx_.try_recv() : rx_.recv_for(wait_time());
    if (!received) {
      switch (received.error.kind) {
        case Kind::Empty:
          if (stopping_ && !calling && Clock::now() - last_received_ >= options_.drain_idle) channel_done_ = true;
          if (calling) {
            if (auto r = caller_.wait(kPollWhileCalling)) handle(std::move(*r));
          }
          return;
        case Kind::Lagged:
          logs::error(kDbTaskTarget, "Database output fell behind, {} passings missed", received.error.missed);
          return;
        case Kind::Closed:
          // A stop cancels the token before it closes the channel: a close after the
          // cancellation is the normal end, whether or not the loop has seen it yet.
          if (!stopping_) {
            if (!token_.is_cancelled()) {
              logs::error(kDbTaskTarget, "Unexpected error with db {}, exiting", received.error.text());
            }
            begin_stop(false);
          }
          channel_done_ = true;
          return;
      }
      return;
    }
    last_received_ = Clock::now();
    std::vector<p3::Passing> batch;
    batch.push_back(std::move(*received.value));
    if (space > 1) rx_.take_ready(batch, std::min(space - 1, max_batch_ - 1));
    auto brk = std::find_if(batch.begin(), batch.end(), is_break);
    const bool stop = brk != batch.end();
    if (stop) batch.erase(brk, batch.end());
    for (auto& p : batch) {
      logs::debug(kDbTaskTarget, "Received  for db {}", p3::display_passing(p));
      hold(Entry{StoreItem{std::move(p), {}}, false});
    }
    if (stop && !stopping_) begin_stop(false);
    if (stop) channel_done_ = true;
  }

  // Keeps a new passing at the back of the queue, or drops it when the queue is full (the
  // task reads with a full queue only while dropping()). What the queue holds stays a run
  // without gaps; the dropped ones are the oldest the channel held.
  void hold(Entry entry) {
    if (!stopping_ && held() >= capacity_) {
      if (drops_.count == 0) {
        drops_.first = number_text(entry.item.passing);
        logs::warn(kDbTaskTarget, "Retry queue full ({} passings): dropping passings for the database from passing number {} on",
                   capacity_, drops_.first);
      }
      drops_.last = number_text(entry.item.passing);
      ++drops_.count;
      return;
    }
    report_drops();
    queue_.push_back(std::move(entry));
  }

  void report_drops() {
    if (drops_.count == 0) return;
    logs::error(kDbTaskTarget,
                "Retry queue full ({} passings): {} passings not stored, passing numbers {} to {}",
                capacity_, drops_.count, drops_.first, drops_.last);
    drops_ = {};
  }

  // What a call gave: stored ones are done; refused ones wait for their pause; the ones
  // not reached go back to the front of the queue, in their order.
  void handle(StoreCaller::Result r) {
    std::vector<Entry> back;
    std::string unreachable_text;
    bool any_reached = false;
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      const InsertOutcome outcome =
          i < r.outcomes.size() ? r.outcomes[i] : InsertOutcome{InsertStatus::unreachable, "no answer"};
      Entry& e = r.entries[i];
      switch (outcome.status) {
        case InsertStatus::stored:
          any_reached = true;
          logs::debug(kDbTaskTarget, "Inserted passing {}", number_debug(e.item.passing));
          break;
        case InsertStatus::refused:
          any_reached = true;
          refuse(std::move(e), r.retries_left, outcome.error);
          break;
        case InsertStatus::unreachable:
        case InsertStatus::unknown:
          if (unreachable_text.empty()) unreachable_text = outcome.error;
          e.maybe_stored = outcome.status == InsertStatus::unknown;
          back.push_back(std::move(e));
          break;
      }
    }
    if (!back.empty()) {
      if (!down_) logs::warn(kDbTaskTarget, "Error inserting to DB, {}, retrying...", unreachable_text);
      down_ = true;
      const auto wait = stopping_ ? options_.retry_pause : options_.retry_interval;
      next_retry_ = now() + wait;
      for (auto it = back.rbegin(); it != back.rend(); ++it) queue_.push_front(std::move(*it));
      return;
    }
    if (any_reached && down_) {
      down_ = false;
      recovering_ = true;
    }
    if (recovering_ && queue_.empty()) {
      recovering_ = false;
      logs::info(kDbTaskTarget, "Every passing held for retry is stored");
    }
  }

  void refuse(Entry entry, unsigned retries_left, const std::string& error) {
    if (retries_left == 0) {
      logs::error(kDbTaskTarget, "The database refused passing {}, giving it up: {}: {}",
                  p3::display_passing(entry.item.passing), error, p3::passing_to_json_text(entry.item.passing));
      return;
    }
    const auto due = now() + options_.retry_pause;
    logs::warn(kDbTaskTarget, "The database refused passing {}: {}, trying again", p3::display_passing(entry.item.passing),
               error);
    entry.maybe_stored = false;
    refused_.push_back({std::move(entry), retries_left - 1, due});
  }

  // The end of a stop: a call still in flight is aborted and, unless it ends at once, left
  // behind; one record names whatever is not stored.
  void finish() {
    if (caller_.busy()) {
      caller_.abort();
      const auto grace = std::min<Clock::duration>(
          std::max<Clock::duration>(deadline_ - Clock::now(), std::chrono::milliseconds(50)), options_.abort_grace);
      if (auto r = caller_.wait(std::chrono::duration_cast<std::chrono::milliseconds>(grace))) {
        handle(std::move(*r));
      }
    }
    report_drops();
    std::vector<std::optional<std::uint64_t>> lost;
    std::vector<std::optional<std::uint64_t>> uncertain;
    // A call that did not end: whatever it sent may have been stored.
    if (caller_.busy()) uncertain = caller_.in_flight_numbers();
    for (const auto& r : refused_) lost.push_back(r.entry.item.passing.passing_number);
    for (const auto& e : queue_) (e.maybe_stored ? uncertain : lost).push_back(e.item.passing.passing_number);
    if (!lost.empty() || !uncertain.empty()) {
      std::string text = fmt::format("Closing DB: {} passings not stored", lost.size());
      if (!lost.empty()) text += fmt::format(", passing numbers {}", number_ranges(lost));
      if (!uncertain.empty()) {
        text += fmt::format("; {} more sent without an answer, stored or not, passing numbers {}",
                            uncertain.size(), number_ranges(uncertain));
      }
      logs::error(kDbTaskTarget, "{}", text);
    }
    refused_.clear();
    queue_.clear();
  }

  const std::chrono::milliseconds answer_limit_;  // a call in flight longer has had no answer
  StoreCaller caller_;
  common::Receiver<p3::Passing>& rx_;
  const common::CancellationToken& token_;
  const DbTaskOptions& options_;
  const std::size_t capacity_;
  const std::size_t max_batch_;
  std::deque<Entry> queue_;
  std::vector<Refused> refused_;
  DropRun drops_;
  Clock::time_point next_retry_;
  bool down_ = false;        // the last call met an unreachable server
  bool recovering_ = false;  // back after being down, the queue not empty yet
  bool stopping_ = false;
  bool channel_done_ = false;  // nothing more will be read
  Clock::time_point deadline_;
  Clock::time_point last_received_ = Clock::now();
  Clock::time_point call_started_;  // of the call in flight
};

}  // namespace

std::optional<std::string> insert_with_retry(PassingStore& store, const p3::Passing& passing,
                                             std::chrono::milliseconds pause) {
  auto failed = store.insert(passing);
  if (!failed) return std::nullopt;
  logs::debug(kDbTaskTarget, "Inserting error {}, retrying", *failed);
  std::this_thread::sleep_for(pause);
  return store.insert(passing);
}

common::TaskResult run_db_loop(StoreHandle store, common::Receiver<p3::Passing>& rx,
                               const common::CancellationToken& token, const DbTaskOptions& options) {
  DbLoop(std::move(store), rx, token, options).run();
  return std::nullopt;
}

common::TaskResult database_task(std::string url, std::uint32_t timeout_ms, std::uint8_t pool_max,
                                 common::Receiver<p3::Passing> rx, common::CancellationToken token) {
  logs::debug(kDbTaskTarget, "Starting db loop");
  auto store = connect_store(url, timeout_ms, pool_max);
  if (!store) return store.error();
  return run_db_loop(std::move(*store), rx, token);
}

}  // namespace db
