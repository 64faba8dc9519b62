#include "db/db_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "logs/log.hpp"

namespace {

using namespace std::chrono_literals;

// A store whose inserts fail while `failing` is set (or for the first `fail_next` calls).
class FakeStore final : public db::PassingStore {
 public:
  std::optional<std::string> check() override { return std::nullopt; }
  std::optional<std::string> insert(const p3::Passing& p) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (failing || fail_next > 0) {
      if (fail_next > 0) --fail_next;
      return std::string("server gone");
    }
    stored_.push_back(p.passing_number.value_or(0));
    return std::nullopt;
  }
  std::optional<std::uint64_t> last_passing_number() override { return std::nullopt; }

  std::vector<std::uint64_t> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

  std::atomic<bool> failing{false};
  std::atomic<int> fail_next{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> stored_;
  int attempts_ = 0;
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

// The loop on its own thread, as the run function runs it.
struct LoopRun {
  LoopRun(db::PassingStore& store, std::size_t capacity = 64, db::DbTaskOptions options = fast_options())
      : LoopRun(store, common::broadcast_channel<p3::Passing>(capacity), options) {}
  LoopRun(db::PassingStore& store, std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel,
          db::DbTaskOptions options)
      : tx(std::move(channel.first)),
        db_rx(std::move(channel.second)),
        other(tx.subscribe()),
        options_(options),
        store_(&store) {}
  void start() {
    result = std::async(std::launch::async, [this] { return db::run_db_loop(*store_, db_rx, token, options_); });
  }
  common::TaskResult finish() {
    token.cancel();
    return result.get();
  }
  // Every passing the other output has seen so far.
  std::vector<std::uint64_t> seen_by_other() {
    std::vector<std::uint64_t> seen;
    while (auto r = other.try_recv()) seen.push_back(r.value->passing_number.value_or(0));
    return seen;
  }

  common::Sender<p3::Passing> tx;
  common::Receiver<p3::Passing> db_rx;
  common::Receiver<p3::Passing> other;
  common::CancellationToken token;
  std::future<common::TaskResult> result;

 private:
  db::DbTaskOptions options_;
  db::PassingStore* store_ = nullptr;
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

TEST(DbTask, SecondAttemptSucceedsWithoutWarning) {
  FakeStore store;
  store.fail_next = 1;
  logs::Capture cap("debug");
  LoopRun run(store);
  run.start();
  run.tx.send(numbered(7));
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 1; }));
  run.finish();
  EXPECT_TRUE(cap.contains("Inserting error server gone, retrying", "norvoc_db"));
  EXPECT_TRUE(cap.contains("Inserted passing Some(7)", "norvoc_db"));
  EXPECT_FALSE(cap.contains("Error inserting to DB"));
  EXPECT_EQ(run.seen_by_other(), (std::vector<std::uint64_t>{7}));
}

TEST(DbTask, FailedPassingsWaitInABoundedQueueAndAreNeverSentAgain) {
  FakeStore store;
  store.failing = true;
  logs::Capture cap("debug");
  auto options = fast_options();
  options.retry_queue_capacity = 2;
  options.shutdown_limit = 200ms;
  LoopRun run(store, 64, options);
  run.start();
  for (std::uint64_t n : {1, 2, 3}) run.tx.send(numbered(n));

  // Passing 3 finds the queue full and is given up, named in an error record.
  ASSERT_TRUE(eventually([&] { return cap.contains("giving up storing PASSING / 3"); }));
  // The queue is retried on its timer: more attempts, more warnings, no re-sending.
  const int attempts = store.attempts();
  ASSERT_TRUE(eventually([&] { return store.attempts() >= attempts + 4; }));
  EXPECT_GE(cap.find("Error inserting to DB, server gone, retrying...", "norvoc_db").size(), 5u);
  EXPECT_EQ(run.seen_by_other(), (std::vector<std::uint64_t>{1, 2, 3}));
  const auto full = cap.find("Retry queue full (2 passings), giving up storing PASSING / 3: {", "norvoc_db");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].level, logs::Level::Error);

  // At shutdown the two held passings are tried once more, then given up by name.
  EXPECT_EQ(run.finish(), std::nullopt);
  EXPECT_TRUE(cap.contains("Closing DB, giving up storing PASSING / 1: {\"msg\":\"PASSING\",\"passing_number\":1}"));
  EXPECT_TRUE(cap.contains("Closing DB, giving up storing PASSING / 2: "));
  EXPECT_TRUE(store.stored().empty());
  EXPECT_TRUE(run.seen_by_other().empty());
}

TEST(DbTask, HeldPassingsAreStoredOnceTheStoreRecovers) {
  FakeStore store;
  store.failing = true;
  LoopRun run(store);
  run.start();
  run.tx.send(numbered(1));
  run.tx.send(numbered(2));
  ASSERT_TRUE(eventually([&] { return store.attempts() >= 6; }));  // both held, retried
  store.failing = false;
  // A new passing stores, and the held ones follow right after it or on the timer.
  run.tx.send(numbered(3));
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 3; }));
  auto stored = store.stored();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::uint64_t>{1, 2, 3}));
  run.finish();
  EXPECT_EQ(run.seen_by_other(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(DbTask, NewPassingsQueueBehindHeldOnesWithoutAnAttempt) {
  FakeStore store;
  store.failing = true;
  logs::Capture cap("debug");
  auto options = fast_options();
  options.retry_interval = std::chrono::hours(1);  // only the shutdown retries
  LoopRun run(store, 64, options);
  run.start();
  run.tx.send(numbered(1));
  ASSERT_TRUE(eventually([&] { return cap.contains("Holding passing Some(1)"); }));
  run.tx.send(numbered(2));
  ASSERT_TRUE(eventually([&] { return cap.contains("Holding passing Some(2) for a later retry (2 waiting)"); }));
  EXPECT_EQ(store.attempts(), 2);
  store.failing = false;
  EXPECT_EQ(run.finish(), std::nullopt);
  EXPECT_EQ(store.stored(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(DbTask, HeldPassingIsRetriedOnTheTimerAlone) {
  FakeStore store;
  store.failing = true;
  LoopRun run(store);
  run.start();
  run.tx.send(numbered(4));
  ASSERT_TRUE(eventually([&] { return store.attempts() >= 3; }));
  store.failing = false;
  ASSERT_TRUE(eventually([&] { return store.stored().size() == 1; }));
  run.finish();
}

TEST(DbTask, ShutdownStoresWhatIsStillWaiting) {
  FakeStore store;
  LoopRun run(store);
  for (std::uint64_t n : {1, 2, 3}) run.tx.send(numbered(n));
  run.token.cancel();
  run.start();
  EXPECT_EQ(run.result.get(), std::nullopt);
  EXPECT_EQ(store.stored(), (std::vector<std::uint64_t>{1, 2, 3}));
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

TEST(DbTask, LaggingReceiverEndsTheTask) {
  FakeStore store;
  logs::Capture cap("debug");
  LoopRun run(store, 2);
  for (std::uint64_t n : {1, 2, 3, 4, 5}) run.tx.send(numbered(n));
  run.start();
  EXPECT_EQ(run.result.get(), std::nullopt);
  EXPECT_TRUE(run.token.is_cancelled());
  EXPECT_TRUE(cap.contains("Unexpected error with db channel lagged by 3, exiting", "norvoc_db"));
  // What the channel still held is stored on the way out.
  EXPECT_EQ(store.stored(), (std::vector<std::uint64_t>{4, 5}));
}

TEST(DbTask, StoreThatCantOpenEndsOnlyTheTask) {
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(8);
  common::CancellationToken token;
  auto result = db::database_task("postgres://u:pw@h/db", 1000, 2, std::move(rx), token);
  EXPECT_EQ(result, "Invalid DB connection url postgres://u:****@h/db");
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
