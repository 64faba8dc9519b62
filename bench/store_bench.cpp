// Passings per second through the passing store, per back end: one at a time (insert) and
// in batches of 10, 100 and 1000 (insert_many, as the database task stores what is waiting).
// Needs the private test servers (NORVOC_TEST_MYSQL_URL, NORVOC_TEST_REDIS_URL,
// NORVOC_TEST_MONGO_URL); a back end without its server is skipped.
// bench/store_vs_client.sh puts the one-at-a-time figures beside the servers' own client tools.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/store.hpp"

namespace {

p3::Passing sample(std::uint64_t n) {
  p3::Passing p;
  p.decoder_id = "0A87E5";
  p.passing_number = n;
  p.transponder = 4711;
  p.rtc_time = "2024-05-01T12:34:56.789";
  p.strength = 117.5;
  p.hits = 23;
  p.low_battery = false;
  p.resend = false;
  p.tran_code = "AB-12";
  p.loop_id = "L1";
  return p;
}

// The store of the server named by `env`, or nullptr after telling the benchmark why not.
db::StoreHandle open_store(benchmark::State& state, const char* env) {
  const char* url = std::getenv(env);
  if (!url || !*url) {
    state.SkipWithError((std::string(env) + " is not set").c_str());
    return nullptr;
  }
  auto store = db::connect_store(url, 2000, 1);
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return nullptr;
  }
  return *store;
}

void insert_through_store(benchmark::State& state, const char* env) {
  auto store = open_store(state, env);
  if (!store) return;
  std::uint64_t n = 1;
  for (auto _ : state) {
    if (auto failed = store->insert(sample(n++))) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One insert_many of state.range(0) passings per iteration.
void insert_many_through_store(benchmark::State& state, const char* env) {
  auto store = open_store(state, env);
  if (!store) return;
  std::vector<p3::Passing> batch(static_cast<std::size_t>(state.range(0)));
  std::uint64_t n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& p : batch) p = sample(n++);
    state.ResumeTiming();
    for (const auto& outcome : store->insert_many(batch)) {
      if (outcome.status != db::InsertStatus::stored) {
        state.SkipWithError(outcome.error.c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MySqlStoreInsert(benchmark::State& state) { insert_through_store(state, "NORVOC_TEST_MYSQL_URL"); }
void BM_RedisStoreInsert(benchmark::State& state) { insert_through_store(state, "NORVOC_TEST_REDIS_URL"); }
void BM_MongoStoreInsert(benchmark::State& state) { insert_through_store(state, "NORVOC_TEST_MONGO_URL"); }
void BM_MySqlStoreInsertMany(benchmark::State& state) { insert_many_through_store(state, "NORVOC_TEST_MYSQL_URL"); }
void BM_RedisStoreInsertMany(benchmark::State& state) { insert_many_through_store(state, "NORVOC_TEST_REDIS_URL"); }
void BM_MongoStoreInsertMany(benchmark::State& state) { insert_many_through_store(state, "NORVOC_TEST_MONGO_URL"); }

BENCHMARK(BM_MySqlStoreInsert)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MySqlStoreInsertMany)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RedisStoreInsert)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RedisStoreInsertMany)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MongoStoreInsert)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MongoStoreInsertMany)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->MinTime(2.0);

}  // namespace
