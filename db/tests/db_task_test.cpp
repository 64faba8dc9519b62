#include "db/db_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <numeric>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "logs/log.hpp"

namespace {

using namespace std::chrono_literals;
using db::InsertStatus;

// A store that stores in batches. While `unreachable` is set every insert fails as if the
// server were gone; the numbers in `refuse` are always refused.
class FakeStore final : public db::PassingStore {
 public:
  std::optional<std::string> check() override { return std::nullopt; }
  std::optional<std::string> insert(const p3::Passing& p) override { return db::insert_as_batch_of_one(*this, p); }
  std::vector<db::InsertOutcome> insert_many(std::span<const p3::Passing> batch) override {
    std::lock_guard lock(mutex_);
    // Read once: a server that comes back in the middle of a call must not store the
    // passings after one it failed (a store never does).
    const bool down = unreachable;
    std::vector<db::InsertOutcome> out;
    std::vector<std::uint64_t> numbers;
    for (const auto& p : batch) {
      const auto n = p.passing_number.value_or(0);
      numbers.push_back(n);
      ++attempts_[n];
      if (down) {
        out.push_back({InsertStatus::unreachable, "server gone"});
      } else if (refuse.count(n)) {
        out.push_back({InsertStatus::refused, "bad value"});
      } else {
        stored_.push_back(n);
        out.push_back({});
      }
    }
    batches_.push_back(numbers);
    return out;
  }
  std::optional<std::uint64_t> last_passing_number() override { return std::nullopt; }

  std::vector<std::uint64_t> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  int attempts(std::uint64_t n) const {
    std::lock_guard lock(mutex_);
    auto it = attempts_.find(n);
    return it == attempts_.end() ? 0 : it->second;
  }
  int total_attempts() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [n, a] : attempts_) total += a;
    return total;
  }
  std::vector<std::vector<std::uint64_t>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  std::atomic<bool> unreachable{false};
  std::set<std::uint64_t> refuse;  // set before the loop starts

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> stored_;
  std::map<std::uint64_t, int> attempts_;
  std::vector<std::vector<std::uint64_t>> batches_;
};

p3::Passing numbered(std::uint64_t n) {
  p3::Passing p;
  p.passing_number = n;
  return p;
}

db::DbTaskOptions fast_options() {
  db::DbTaskOptions o;
  o.retry_interval = 50ms;
  o.retry_pause = 10ms;
  o.idle_wait = 20ms;
  o.drain_idle = 50ms;
  o.shutdown_limit = 2s;
  return o;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The loop on its own thread, as the run function runs it, with a durable receiver; `other`
// is a live output beside it.
struct LoopRun {
  LoopRun(db::PassingStore& store, std::size_t capacity = 64, db::DbTaskOptions options = fast_options())
      : channel(common::broadcast_channel<p3::Passing>(capacity)),
        tx(channel.first),
        db_rx(tx.subscribe_durable()),
        options_(std::move(options)),
        store_(&store) {}
  // A failed assertion leaves the test early: the loop must still end, or the future's
  // destructor would wait for it for ever.
  ~LoopRun() {
    token.cancel();
    tx.close();
  }
  void start() {
    // The store lives in the test; the handle does not own it.
    result = std::async(std::launch::async, [this] {
      return db::run_db_loop(db::StoreHandle(store_, [](db::PassingStore*) {}), db_rx, token, options_);
    });
  }
  // Stops as the run does: cancel, then close the channel once no more can come.
  common::TaskResult finish() {
    token.cancel();
    tx.close();
    return result.get();
  }
  std::vector<std::uint64_t> seen_by_other() {
    std::vector<std::uint64_t> seen;
    while (auto r = channel.second.try_recv()) seen.push_back(r.value->passing_number.value_or(0));
    return seen;
  }

  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel;
  common::Sender<p3::Passing> tx;
  common::Receiver<p3::Passing> db_rx;
  common::CancellationToken token;
  std::future<common::TaskResult> result;

 private:
  db::DbTaskOptions options_;
  db::PassingStore* store_ = nullptr;
};

// Sends passings 1..n with the waiting send, as the decoder task does, on a thread of its own;
// counts what went out.
struct Decoder {
  Decoder(const common::Sender<p3::Passing>& tx, std::uint64_t n) {
    done = boost::asio::co_spawn(
        ioc,
        [this, tx, n]() -> boost::asio::awaitable<void> {
          for (std::uint64_t i = 1; i <= n; ++i) {
            if (!co_await tx.send_wait(numbered(i))) co_return;
            ++sent;
          }
        },
        boost::asio::use_future);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Decoder() { thread.join(); }
  boost::asio::io_context ioc;
  std::atomic<std::uint64_t> sent{0};
  std::future<void> done;
  std::thread thread;
};

TEST(DbTask, StoresEachPassingAndLogsIt) {
  FakeStore store;
  logs::Capture cap("debug");
  LoopRun run(store);
  run.start();
  run.tx.send(numbered(1));
  run.tx.send(p3::default_passing());
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 2; }));
  EXPECT_EQ(run.finish(), std::nullopt);
  EXPECT_TRUE(run.token.is_cancelled());
  EXPECT_TRUE(cap.contains("Received  for db PASSING / 1", "norvoc_db"));
  EXPECT_TRUE(cap.contains("Inserted passing Some(1)", "norvoc_db"));
  EXPECT_TRUE(cap.contains("Inserted passing None", "norvoc_db"));
  EXPECT_TRUE(cap.contains("Closing DB, exiting", "norvoc_db"));
}

TEST(DbTask, TakesEverythingWaitingAsOneBatchUpToTheLimit) {
  FakeStore store;
  auto options = fast_options();
  options.max_batch = 4;
  LoopRun run(store, 64, options);
  for (std::uint64_t n = 1; n <= 10; ++n) run.tx.send(numbered(n));
  run.start();
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 10; }));
  run.finish();
  EXPECT_EQ(store.batches(), (std::vector<std::vector<std::uint64_t>>{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}));
}

// A database slower than the decoder holds the decoder back instead of losing passings.
TEST(DbTask, HoldsAWaitingSenderBackAndLosesNothing) {
  FakeStore store;
  LoopRun run(store, 4);
  run.start();
  {
    Decoder decoder(run.tx, 500);
    decoder.done.get();
    EXPECT_EQ(decoder.sent, 500u);
  }
  run.finish();
  const auto stored = store.stored();
  ASSERT_EQ(stored.size(), 500u);
  for (std::uint64_t n = 1; n <= 500; ++n) EXPECT_EQ(stored[n - 1], n);
}

// With the server gone, what the retry queue and then the channel can't hold is dropped for
// the store alone, in one record per run, so the decoder and the live outputs go on. The
// drops take the channel's oldest passings, a full channel (4) at a time: the last few
// wait in the channel and are named at the stop.
TEST(DbTask, UnreachableServerFillsTheQueueThenDropsWithOneRecordPerRun) {
  FakeStore store;
  store.unreachable = true;
  logs::Capture cap("debug");
  auto options = fast_options();
  options.retry_queue_capacity = 3;
  options.shutdown_limit = 100ms;
  LoopRun run(store, 4, options);
  run.start();
  {
    Decoder decoder(run.tx, 200);
    decoder.done.get();  // never held for long: the task drops rather than stop reading
    EXPECT_EQ(decoder.sent, 200u);
  }
  // A channel full at the end is dropped too.
  ASSERT_TRUE(eventually([&] { return run.db_rx.backlog() < 4u; }));
  const auto waiting = run.db_rx.backlog();
  EXPECT_EQ(run.finish(), std::nullopt);
  EXPECT_TRUE(store.stored().empty());
  const auto drops = cap.find(fmt::format("Retry queue full (3 passings): {} passings not stored, passing numbers 4 to {}",
                                          197 - waiting, 200 - waiting),
                              "norvoc_db");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].level, logs::Level::Error);
  const std::string tail = waiting == 0   ? ""
                           : waiting == 1 ? ",200"
                                          : fmt::format(",{}-200", 201 - waiting);
  const auto left =
      cap.find(fmt::format("Closing DB: {} passings not stored, passing numbers 1-3{}", 3 + waiting, tail), "norvoc_db");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].level, logs::Level::Error);
  EXPECT_TRUE(cap.find("giving it up").empty());
}

TEST(DbTask, HeldPassingsAreStoredInOrderOnceTheServerIsBack) {
  FakeStore store;
  store.unreachable = true;
  logs::Capture cap("debug");
  LoopRun run(store);
  run.start();
  run.tx.send(numbered(1));
  run.tx.send(numbered(2));
  ASSERT_TRUE(eventually([&] { return store.attempts(1) >= 3; }));  // held, retried on the timer
  run.tx.send(numbered(3));
  ASSERT_TRUE(eventually([&] { return store.attempts(1) >= 4; }));
  EXPECT_LE(store.attempts(3), store.attempts(1));  // joined the queue, no attempt of its own
  store.unreachable = false;
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 3; }));
  EXPECT_EQ(store.stored(), (std::vector<std::uint64_t>{1, 2, 3}));
  // The store has them before the task has its answer (the calls run on a thread of their
  // own): wait for the record rather than look once.
  EXPECT_TRUE(eventually([&] { return cap.contains("Every passing held for retry is stored", "norvoc_db"); }));
  EXPECT_TRUE(cap.contains("Error inserting to DB, server gone, retrying...", "norvoc_db"));
  run.finish();
  EXPECT_EQ(run.seen_by_other(), (std::vector<std::uint64_t>{1, 2, 3}));  // never sent again
}

// A passing the server refuses is tried again a few times, a pause apart, while the ones
// behind it are stored at once; then it is given up with its JSON. The clock is injected and
// stands still until the test moves it, so "at once" needs no timing.
TEST(DbTask, ARefusedPassingNeverDelaysTheNextOne) {
  FakeStore store;
  store.refuse = {1};
  logs::Capture cap("debug");
  std::atomic<std::int64_t> offset_ms{0};
  const auto origin = std::chrono::steady_clock::now();
  auto options = fast_options();
  options.retry_pause = 1s;
  options.now = [&] { return origin + std::chrono::milliseconds(offset_ms.load()); };
  LoopRun run(store, 64, options);
  run.start();
  run.tx.send(numbered(1));
  ASSERT_TRUE(eventually([&] { return store.attempts(1) == 1; }));
  run.tx.send(numbered(2));
  ASSERT_TRUE(eventually([&] { return store.stored() == std::vector<std::uint64_t>{2}; }));
  EXPECT_EQ(store.attempts(1), 1);  // its pause has not passed on the injected clock
  for (int attempt = 2; attempt <= 4; ++attempt) {
    // The refusal's pause is taken from the clock before it is logged: move the clock only then.
    ASSERT_TRUE(eventually([&] { return cap.find("trying again", "norvoc_db").size() == std::size_t(attempt - 1); }));
    offset_ms += 1000;
    ASSERT_TRUE(eventually([&] { return store.attempts(1) == attempt; })) << attempt;
  }
  ASSERT_TRUE(eventually([&] { return cap.contains("giving it up"); }));
  const auto given_up = cap.find(
      "The database refused passing PASSING / 1, giving it up: bad value: {\"msg\":\"PASSING\",\"passing_number\":1}",
      "norvoc_db");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].level, logs::Level::Error);
  offset_ms += 10000;
  run.tx.send(numbered(3));
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 2; }));
  run.finish();
  EXPECT_EQ(store.attempts(1), 4);
  EXPECT_EQ(store.stored(), (std::vector<std::uint64_t>{2, 3}));
}

TEST(DbTask, StoppingStoresWhatTheChannelAndTheQueueStillHold) {
  FakeStore store;
  store.unreachable = true;
  logs::Capture cap("debug");
  LoopRun run(store);
  run.start();
  run.tx.send(numbered(1));
  ASSERT_TRUE(eventually([&] { return store.attempts(1) >= 1; }));
  run.tx.send(numbered(2));
  run.token.cancel();
  // The server comes back while the task stops.
  std::thread back([&] {
    std::this_thread::sleep_for(100ms);
    store.unreachable = false;
  });
  run.tx.send(numbered(3));  // after the cancellation, before the close: still taken
  EXPECT_EQ(run.finish(), std::nullopt);
  back.join();
  EXPECT_EQ(store.stored(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(cap.find("not stored").empty());
}

TEST(DbTask, StoppingWithTheServerGoneReportsWhatIsLostInOneRecord) {
  FakeStore store;
  store.unreachable = true;
  logs::Capture cap("debug");
  auto options = fast_options();
  options.shutdown_limit = 200ms;
  LoopRun run(store, 64, options);
  run.start();
  for (std::uint64_t n : {5, 6, 7, 9}) run.tx.send(numbered(n));
  run.tx.send(p3::default_passing());
  ASSERT_TRUE(eventually([&] { return store.total_attempts() >= 5; }));
  EXPECT_EQ(run.finish(), std::nullopt);
  const auto lost = cap.find("Closing DB: 5 passings not stored, passing numbers 5-7,9,none", "norvoc_db");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, logs::Level::Error);
  EXPECT_EQ(cap.find("not stored").size(), 1u);
}

// A store whose calls wait until the test lets them go, like a server that stopped
// answering. A call let go stores its passings, or fails as `unreachable` while
// `unreachable` is set. abort_calls() lets the call in flight go as unreachable when
// `honour_abort` is set, and is ignored otherwise (a client that can't be interrupted).
class BlockingStore final : public db::PassingStore {
 public:
  std::optional<std::string> check() override { return std::nullopt; }
  std::optional<std::string> insert(const p3::Passing& p) override {
    return db::insert_as_batch_of_one(*this, p);
  }
  std::vector<db::InsertOutcome> insert_many(std::span<const p3::Passing> batch) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    cv_.notify_all();
    const bool fail_at_once = fail_first_ && calls_ == 1;
    cv_.wait(lock, [&] { return fail_at_once || released_ > 0 || aborted_; });
    if (!fail_at_once && !aborted_) --released_;
    std::vector<db::InsertOutcome> out;
    for (const auto& p : batch) {
      if (fail_at_once || aborted_ || unreachable_) {
        out.push_back({InsertStatus::unreachable, "no answer"});
      } else {
        stored_.push_back(p.passing_number.value_or(0));
        out.push_back({});
      }
    }
    ++returned_;
    cv_.notify_all();
    return out;
  }
  std::optional<std::uint64_t> last_passing_number() override { return std::nullopt; }
  void abort_calls() override {
    std::lock_guard lock(mutex_);
    if (honour_abort_) aborted_ = true;
    cv_.notify_all();
  }

  // Before the loop starts.
  void fail_first_call_at_once() { fail_first_ = true; }
  void ignore_abort() { honour_abort_ = false; }

  // Lets `n` calls go (a very large n: every call from now on).
  void release(int n, bool unreachable = false) {
    std::lock_guard lock(mutex_);
    released_ += n;
    unreachable_ = unreachable;
    cv_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int returned() const {
    std::lock_guard lock(mutex_);
    return returned_;
  }
  std::vector<std::uint64_t> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  int returned_ = 0;
  int released_ = 0;
  bool unreachable_ = false;
  bool aborted_ = false;
  bool fail_first_ = false;
  bool honour_abort_ = true;
  std::vector<std::uint64_t> stored_;
};

// While a store call waits on a server that does not answer, the task goes on taking
// passings into its own queue; only once the queue is full does the channel fill and hold
// the decoder back (and with it the live outputs, which see what the decoder sends).
TEST(DbTask, AStoreCallThatHangsHoldsNothingBackUntilTheQueueIsFull) {
  BlockingStore store;
  auto options = fast_options();
  options.retry_queue_capacity = 10;
  options.answer_limit = 1h;  // a slow server, still counted as answering
  LoopRun run(store, 4, options);
  run.start();
  {
    Decoder decoder(run.tx, 30);
    ASSERT_TRUE(eventually([&] { return store.calls() == 1; }));
    // 10 held by the task (in the call and in its queue), 4 waiting in the channel.
    ASSERT_TRUE(eventually([&] { return decoder.sent == 14u && run.db_rx.backlog() == 4u; }))
        << decoder.sent << " sent, " << run.db_rx.backlog() << " in the channel";
    EXPECT_EQ(store.calls(), 1);
    EXPECT_EQ(store.returned(), 0);
    store.release(1000000);
    decoder.done.get();
  }
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 30u; }));
  EXPECT_EQ(run.finish(), std::nullopt);
  std::vector<std::uint64_t> all(30);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(store.stored(), all);
}

// A store for the dropping rule: while `down` every call fails at once as unreachable;
// otherwise a call waits until the gate is opened (a server that is slow, or has stopped
// answering: the injected clock tells which), then stores its passings.
class GateStore final : public db::PassingStore {
 public:
  std::optional<std::string> check() override { return std::nullopt; }
  std::optional<std::string> insert(const p3::Passing& p) override { return db::insert_as_batch_of_one(*this, p); }
  std::vector<db::InsertOutcome> insert_many(std::span<const p3::Passing> batch) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    if (!down) cv_.wait(lock, [&] { return open_; });
    std::vector<db::InsertOutcome> out;
    for (const auto& p : batch) {
      if (down) {
        out.push_back({InsertStatus::unreachable, "server gone"});
      } else {
        stored_.push_back(p.passing_number.value_or(0));
        out.push_back({});
      }
    }
    return out;
  }
  std::optional<std::uint64_t> last_passing_number() override { return std::nullopt; }
  std::chrono::milliseconds read_timeout() const override { return 1s; }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint64_t> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

  std::atomic<bool> down{false};

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
  std::vector<std::uint64_t> stored_;
};

// Passings are dropped for the store only when the server is unreachable (a call failed so,
// or has had no answer for twice the store's read time-out), the task's queue is full and
// the channel behind it is full too. Any two of the three hold the decoder back or keep the
// passings waiting instead, and every passing is stored, in order, once the server answers.
// The clock is injected: it moves only when a row says so.
TEST(DbTask, DropsOnlyWhenUnreachableWithTheQueueAndTheChannelFull) {
  struct Case {
    const char* name;
    bool down;                   // calls fail at once as unreachable
    std::int64_t clock_moves_ms; // after the first call started
    std::size_t queue;           // the task's queue capacity
    std::uint64_t sent_first;    // sent before the loop starts (0..channel capacity)
    std::uint64_t total;         // sent in all, by a waiting sender
    bool drops;
  };
  constexpr std::size_t kChannel = 4;
  const Case cases[] = {
      {"unreachable, queue full, channel full", true, 0, 3, 0, 40, true},
      {"no answer for twice the read time-out, queue full, channel full", false, 2001, 3, 0, 40, true},
      {"slow answers, queue full, channel full", false, 1999, 3, 0, 40, false},
      {"unreachable, queue full, channel not full", true, 0, 3, 0, 6, false},
      {"unreachable, channel full, queue not full", true, 0, 10, 4, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateStore store;
    store.down = c.down;
    logs::Capture cap("debug");
    std::atomic<std::int64_t> offset_ms{0};
    const auto origin = std::chrono::steady_clock::now();
    auto options = fast_options();
    options.retry_queue_capacity = c.queue;
    options.max_batch = 1;
    options.now = [&] { return origin + std::chrono::milliseconds(offset_ms.load()); };
    LoopRun run(store, kChannel, options);
    for (std::uint64_t n = 1; n <= c.sent_first; ++n) run.tx.send(numbered(n));
    run.start();
    std::atomic<std::uint64_t> sent{c.sent_first};
    std::thread decoder([&] {
      common::CancellationToken never;
      for (std::uint64_t n = c.sent_first + 1; n <= c.total; ++n) {
        if (!run.tx.send_blocking(numbered(n), never)) return;
        ++sent;
      }
    });
    // A failed assertion leaves early: the closed channel ends the sender.
    struct JoinOnExit {
      LoopRun& run;
      std::thread& thread;
      ~JoinOnExit() {
        if (!thread.joinable()) return;
        run.tx.close();
        thread.join();
      }
    } join_on_exit{run, decoder};
    ASSERT_TRUE(eventually([&] { return store.calls() >= 1; }));
    offset_ms += c.clock_moves_ms;
    if (c.drops) {
      // Never held for long: everything but what a channel not yet full holds is taken.
      ASSERT_TRUE(eventually([&] { return sent == c.total && run.db_rx.backlog() < kChannel; }))
          << sent << " sent, " << run.db_rx.backlog() << " in the channel";
      EXPECT_TRUE(cap.contains("Retry queue full (3 passings): dropping passings for the database from passing number"));
    } else {
      // What queue and channel can't hold waits at the decoder.
      const std::uint64_t held = std::min<std::uint64_t>(c.total, c.queue + kChannel);
      ASSERT_TRUE(eventually([&] { return sent == held; })) << sent << " sent";
      std::this_thread::sleep_for(100ms);  // many rounds of the loop
      EXPECT_EQ(sent, held);
      EXPECT_FALSE(cap.contains("Retry queue full"));
      store.down = false;
      store.open();
      // The retry is due. (A call in flight must not see the clock pass its answer limit.)
      if (c.down) offset_ms += 10000;
      ASSERT_TRUE(eventually([&] { return store.stored().size() == c.total; })) << store.stored().size();
      std::vector<std::uint64_t> all(c.total);
      std::iota(all.begin(), all.end(), 1);
      EXPECT_EQ(store.stored(), all);
    }
    store.down = false;
    offset_ms += 10000;
    store.open();
    decoder.join();
    EXPECT_EQ(run.finish(), std::nullopt);
    if (c.drops) {
      // The run of drops is reported once, with its numbers; nothing is stored twice.
      const auto records = cap.find("Retry queue full (3 passings): ", "norvoc_db");
      EXPECT_EQ(std::count_if(records.begin(), records.end(),
                              [](const auto& r) { return r.message.find("passings not stored, passing numbers") != std::string::npos; }),
                1);
      auto stored = store.stored();
      std::set<std::uint64_t> once(stored.begin(), stored.end());
      EXPECT_EQ(once.size(), stored.size());
      EXPECT_LT(stored.size(), c.total);
    }
  }
}

// A call that can't be interrupted is left behind when the stop's time is up: the task
// ends anyway, and names what that call had sent as neither stored nor lost for sure.
TEST(DbTask, StopLeavesACallThatDoesNotEndBehind) {
  BlockingStore store;
  store.ignore_abort();
  logs::Capture cap("debug");
  auto options = fast_options();
  options.shutdown_limit = 300ms;
  options.abort_grace = 100ms;
  LoopRun run(store, 64, options);
  for (std::uint64_t n : {1, 2, 3}) run.tx.send(numbered(n));
  run.start();  // the first call takes the three waiting
  ASSERT_TRUE(eventually([&] { return store.calls() == 1; }));
  run.tx.send(numbered(4));
  EXPECT_EQ(run.finish(), std::nullopt);
  EXPECT_TRUE(run.token.is_cancelled());
  const auto left = cap.find("Closing DB: ", "norvoc_db");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message,
            "Closing DB: 1 passings not stored, passing numbers 4; 3 more sent without an answer, stored or not, "
            "passing numbers 1-3");
  // The call ends later on its own; the store outlives it.
  store.release(1000000);
  ASSERT_TRUE(eventually([&] { return store.returned() == 1; }));
}

TEST(DbTask, TestBreakEndsTheTaskAndCancelsTheToken) {
  FakeStore store;
  LoopRun run(store);
  run.start();
  p3::Passing brk;
  brk.msg = "TEST_BREAK";
  run.tx.send(brk);
  EXPECT_EQ(run.result.get(), std::nullopt);
  EXPECT_TRUE(run.token.is_cancelled());
  EXPECT_TRUE(store.stored().empty());
}

TEST(DbTask, ChannelClosedUnderARunningTaskEndsIt) {
  FakeStore store;
  logs::Capture cap("debug");
  LoopRun run(store);
  run.tx.send(numbered(1));
  run.tx.close();
  run.start();
  EXPECT_EQ(run.result.get(), std::nullopt);
  EXPECT_TRUE(run.token.is_cancelled());
  EXPECT_TRUE(cap.contains("Unexpected error with db channel closed, exiting", "norvoc_db"));
  EXPECT_EQ(store.stored(), (std::vector<std::uint64_t>{1}));
}

// A stop cancels the token and then closes the channel, which the loop may see first while
// it waits for a passing: that is the normal end, not an error.
TEST(DbTask, ChannelClosedAfterTheCancellationIsANormalStop) {
  FakeStore store;
  logs::Capture cap("debug");
  auto options = fast_options();
  options.idle_wait = 10s;  // the loop waits in the channel when the stop comes
  LoopRun run(store, 64, options);
  run.start();
  run.tx.send(numbered(1));
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 1u; }));
  std::this_thread::sleep_for(50ms);
  run.token.cancel();
  run.tx.close();
  EXPECT_EQ(run.result.get(), std::nullopt);
  EXPECT_FALSE(cap.contains("Unexpected error"));
  for (const auto& r : cap.find("", "norvoc_db")) EXPECT_NE(r.level, logs::Level::Error) << r.message;
  EXPECT_EQ(store.stored(), (std::vector<std::uint64_t>{1}));
}

TEST(DbTask, StoreThatCantOpenEndsOnlyTheTask) {
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(8);
  common::CancellationToken token;
  auto result = db::database_task("postgres://u:pw@h/db", 1000, 2, std::move(rx), token);
  EXPECT_EQ(result, "Invalid DB connection url postgres://u:****@h/db");
  EXPECT_FALSE(token.is_cancelled());
}

TEST(DbTask, DefaultBatchInsertCountsFailuresAsUnreachableFromTheFirstOn) {
  struct OneByOne final : db::PassingStore {
    int calls = 0;
    std::optional<std::string> check() override { return std::nullopt; }
    std::optional<std::string> insert(const p3::Passing& p) override {
      ++calls;
      if (p.passing_number == 2u) return std::string("lost");
      return std::nullopt;
    }
    std::optional<std::uint64_t> last_passing_number() override { return std::nullopt; }
  } store;
  const std::vector<p3::Passing> batch{numbered(1), numbered(2), numbered(3)};
  const auto out = store.insert_many(batch);
  EXPECT_EQ(out, (std::vector<db::InsertOutcome>{
                     {}, {InsertStatus::unreachable, "lost"}, {InsertStatus::unreachable, "lost"}}));
  EXPECT_EQ(store.calls, 2);
}

}  // namespace
