// Inserts per second through the passing store, one passing at a time, as the database
// task stores them. Needs the private test servers (NORVOC_TEST_MYSQL_URL,
// NORVOC_TEST_REDIS_URL); bench/store_vs_client.sh puts the figures beside the servers'
// own client tools.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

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

void insert_through_store(benchmark::State& state, const char* env) {
  const char* url = std::getenv(env);
  if (!url || !*url) {
    state.SkipWithError((std::string(env) + " is not set").c_str());
    return;
  }
  auto store = db::connect_store(url, 2000, 1);
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  std::uint64_t n = 1;
  for (auto _ : state) {
    if (auto failed = (*store)->insert(sample(n++))) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MySqlStoreInsert(benchmark::State& state) { insert_through_store(state, "NORVOC_TEST_MYSQL_URL"); }
void BM_RedisStoreInsert(benchmark::State& state) { insert_through_store(state, "NORVOC_TEST_REDIS_URL"); }

BENCHMARK(BM_MySqlStoreInsert)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RedisStoreInsert)->UseRealTime()->MinTime(2.0);

}  // namespace
