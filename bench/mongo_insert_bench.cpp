// Inserts per second through the MongoDB store, beside what the same server takes from a
// plain libmongoc loop inserting the same passing document, and the ratio of the two.
// Needs a server: NORVOC_TEST_MONGO_URL (scripts/services/mongo.sh starts one). Writes to
// the collection norvoc.passings of that server, which it empties first.
//   build/bench/mongo_insert_bench

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include "db/mongo/bson_passing.hpp"
#include "db/mongo/mongo_log.hpp"
#include "db/mongo/mongo_store.hpp"
#include "p3/passing.hpp"
#include "p3/testing/example_passing.hpp"

namespace {

// Each benchmark stores its rate here and main reads both after the runs; 0 means no rate was
// measured.
double g_store_rate = 0;
double g_plain_rate = 0;

const char* server_url() {
  const char* url = std::getenv("NORVOC_TEST_MONGO_URL");
  return url && *url ? url : nullptr;
}

p3::Passing example() { return p3::testing::example_passing(1); }

// Runs before the timed loop of either benchmark, so both start from an empty collection. The
// driver is initialised before the first client is made, and the result of the drop is not looked
// at, so a collection that does not exist yet does not stop the run.
void empty_collection(const char* url) {
  db::mongo::init_mongoc_once();
  mongoc_client_t* client = mongoc_client_new(url);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "norvoc", "passings");
  bson_error_t error;
  mongoc_collection_drop(coll, &error);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
}

void BM_StoreInsert(benchmark::State& state) {
  const char* url = server_url();
  if (!url) {
    state.SkipWithError("NORVOC_TEST_MONGO_URL is not set");
    return;
  }
  empty_collection(url);
  auto store = db::mongo::mongo_connect(url, 5000, 4);
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  p3::Passing p = example();
  std::uint64_t n = 0;
  // Timed by hand beside the library's own timing, because main needs the rate after the benchmark
  // state is gone.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Numbers run 1, 2, 3 and so on, starting again at 1 on each call.
    p.passing_number = ++n;
    if (auto error = (*store)->insert(p)) {
      state.SkipWithError(error->c_str());
      break;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(state.iterations());
  // 30,000 iterations in 2.5 s give 12,000 inserts/s. The library may call the function several
  // times with growing iteration counts, and each call overwrites the rate, so the last one stays.
  if (took.count() > 0) g_store_rate = static_cast<double>(state.iterations()) / took.count();
}

void BM_PlainInsert(benchmark::State& state) {
  const char* url = server_url();
  if (!url) {
    state.SkipWithError("NORVOC_TEST_MONGO_URL is not set");
    return;
  }
  empty_collection(url);
  mongoc_client_t* client = mongoc_client_new(url);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "norvoc", "passings");
  // Converted once before the clock starts, so the plain rate holds no conversion cost.
  auto doc = db::mongo::passing_to_bson(example());
  bson_error_t error;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // libmongoc adds a fresh _id to its copy of the document.
    if (!mongoc_collection_insert_one(coll, doc->get(), nullptr, nullptr, &error)) {
      state.SkipWithError(error.message);
      break;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(state.iterations());
  if (took.count() > 0) g_plain_rate = static_cast<double>(state.iterations()) / took.count();
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
}

// Real time is used because an insert mostly waits for the server, which CPU time would not show.
BENCHMARK(BM_PlainInsert)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Prints only when both rates exist, so filtering out one benchmark or leaving the URL unset
  // gives no ratio. Rates of 9,000 and 12,000 print a ratio of 0.75.
  if (g_store_rate > 0 && g_plain_rate > 0) {
    std::printf("store %.0f inserts/s, plain libmongoc loop %.0f inserts/s, ratio store/plain %.2f\n",
                g_store_rate, g_plain_rate, g_store_rate / g_plain_rate);
  }
  return 0;
}
