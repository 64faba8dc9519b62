/*
 * Measures how fast one passing with many of its fields set is turned into JSON text.
 */
#include <benchmark/benchmark.h>

#include "p3/passing.hpp"

namespace {

p3::Passing full() {
  p3::Passing p;
  p.decoder_id = "0A87E5";
  p.controller_id = "0B0000";
  p.request_id = 7;
  p.passing_number = 1234567;
  p.transponder = 4711;
  p.rtc_time = "2024-05-01 12:34:56.789";
  p.strength = 117.0;
  p.hits = 23;
  p.low_battery = false;
  p.resend = false;
  p.modified = false;
  p.gps_locked = true;
  p.tran_code = "AB-12";
  p.user_flags = 1;
  p.driver_id = 2;
  p.sport = 3;
  p.voltage = 3.7;
  p.temperature = 21;
  p.car_id = 9;
  p.loop_id = "L1";
  p.empty_fields = std::vector<std::string>{};
  return p;
}

void BM_PassingJsonText(benchmark::State& state) {
  // Filled once before the loop, so the figure covers making and freeing the text but not setting
  // up the record.
  const p3::Passing p = full();
  for (auto _ : state) {
    auto text = p3::passing_to_json_text(p);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassingJsonText);

}  // namespace
