// Throughput of the P3 stream processor over realistic passing frames.
// Run: build/bench/p3_stream_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "p3/crc.hpp"
#include "p3/helpers.hpp"
#include "p3/lib.hpp"
#include "p3/msg_passing.hpp"

namespace {

// Passing frames as a decoder sends them: number, transponder, time, strength, hits, flags,
// decoder id; every fourth one with a transponder code. Numbers and times vary, so some
// frames carry escaped bytes.
std::vector<std::uint8_t> make_stream(std::size_t frames) {
  // The fixed seed gives the same bytes on every run, which keeps results comparable.
  std::mt19937 rng(42);
  std::vector<std::uint8_t> out;
  std::uint64_t t = 1'700'000'000'000'000ull;
  for (std::size_t i = 0; i < frames; ++i) {
    auto f = p3::begin_frame(p3::kTorPassing, 0x0033);
    p3::append_field_u32(f, 0x01, static_cast<std::uint32_t>(100'000 + i));
    p3::append_field_u32(f, 0x03, 1'000'000 + rng() % 9'000'000);
    // Each step adds 1,000 to 2,000,999, so times strictly increase from frame to frame.
    t += 1000 + rng() % 2'000'000;
    p3::append_field_u64(f, 0x04, t);
    p3::append_field_u16(f, 0x05, static_cast<std::uint16_t>(50 + rng() % 150));
    p3::append_field_u16(f, 0x06, static_cast<std::uint16_t>(10 + rng() % 60));
    p3::append_field_u16(f, 0x08, 0);
    if (i % 4 == 0) {
      static const std::uint8_t code[] = {'F', 'L', '-', '9', '4', '8', '9', '0'};
      p3::append_field(f, 0x0A, code);
    }
    p3::append_decoder_id_field(f, std::string("020F93"));
    const auto done = p3::finish_frame(std::move(f));
    out.insert(out.end(), done.begin(), done.end());
  }
  return out;
}

constexpr std::size_t kFrames = 100'000;

// Built on the first call and shared by the benchmarks after that. Each fetches it before its
// timed loop, so building the 100,000 frames is not measured.
const std::vector<std::uint8_t>& stream_bytes() {
  static const std::vector<std::uint8_t> bytes = make_stream(kFrames);
  return bytes;
}

// Fed as the decoder task feeds it: reads of `chunk` bytes (0: the whole buffer at once).
void BM_ProcessP3Stream(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  const std::size_t chunk = state.range(0) == 0 ? bytes.size() : static_cast<std::size_t>(state.range(0));
  std::size_t passings = 0;
  for (auto _ : state) {
    // A new stream per iteration, so nothing carries over from the previous pass. It must outlive
    // the inner loop, because a read of 1024 bytes can end in the middle of a frame and the rest
    // comes with the next read.
    p3::P3Stream s;
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
      // The last read may be short: 2,500 bytes in chunks of 1024 are fed as 1024, 1024 and 452.
      const std::size_t n = std::min(chunk, bytes.size() - pos);
      auto out = p3::process_p3_stream(s, std::span<const std::uint8_t>(bytes.data() + pos, n));
      passings += out.passings.size();
      benchmark::DoNotOptimize(out);
    }
  }
  // Every iteration must give back all kFrames passings, so 3 iterations must total 300,000;
  // otherwise the speed would be that of a processor dropping data. Checked after the loop, so it
  // costs no measured time.
  if (passings != kFrames * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("lost passings");
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(passings),
                                                  benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_ProcessP3Stream)->Arg(1024)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The parts of the work, for finding where the time goes.
void BM_ParseFrameView(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  p3::FrameScratch scratch;
  std::size_t frames = 0;
  for (auto _ : state) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      // Cuts the buffer at each 0x8F, which closes a frame. With pos 0 and the byte at offset 49,
      // end is 50 and the next frame starts there. The result is used without a null test, so the
      // buffer has to end with 0x8F.
      const auto* e = static_cast<const std::uint8_t*>(
          std::memchr(bytes.data() + pos, 0x8F, bytes.size() - pos));
      const std::size_t end = static_cast<std::size_t>(e - bytes.data()) + 1;
      benchmark::DoNotOptimize(p3::parse_frame_view(
          std::span<const std::uint8_t>(bytes.data() + pos, end - pos), false, scratch));
      pos = end;
      ++frames;
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseFrameView)->Unit(benchmark::kMillisecond);

// Takes fixed 50-byte slices regardless of frame boundaries, so the counter named frames/s counts
// slices here. A tail shorter than 50 bytes is left out: 120 bytes would give two slices.
void BM_Crc(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  std::size_t frames = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + 50 <= bytes.size(); pos += 50) {
      benchmark::DoNotOptimize(p3::p3_crc16(std::span<const std::uint8_t>(bytes.data() + pos, 50)));
      ++frames;
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Crc)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Fields to Passing only, over the first 1000 frames.
void BM_PassingConversion(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  // Parse every frame once, keeping owned copies of the unescaped frames for the views.
  std::vector<std::vector<p3::P3Field>> frames;
  for (std::size_t pos = 0; pos < bytes.size() && frames.size() < 1000;) {
    const auto* e = static_cast<const std::uint8_t*>(
        std::memchr(bytes.data() + pos, 0x8F, bytes.size() - pos));
    const std::size_t end = static_cast<std::size_t>(e - bytes.data()) + 1;
    frames.push_back(p3::parse_frame(std::span<const std::uint8_t>(bytes.data() + pos, end - pos), false).fields);
    pos = end;
  }
  // The views are built from the fields held in frames, so frames must stay alive and unchanged
  // until the timed loop ends. The loops go by reference to avoid viewing temporary copies.
  std::vector<std::vector<p3::P3FieldView>> views;
  for (const auto& f : frames) {
    std::vector<p3::P3FieldView> v;
    for (const auto& x : f) v.push_back({x.tof, x.len, x.data});
    views.push_back(std::move(v));
  }
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<p3::Passing> out;
    // Reserved up front so that emplace_back never moves records already converted, which would
    // add to the measured time.
    out.reserve(views.size());
    for (const auto& v : views) p3::passing_from_fields_into(v, out.emplace_back());
    n += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PassingConversion);

// The floor: making and dropping default records.
void BM_PassingDefault(benchmark::State& state) {
  // Uses 1000 records per iteration, as many as BM_PassingConversion, so the two times can be
  // compared directly: the difference is roughly the cost of filling the fields. Freeing the
  // vector at the end of each iteration is part of both.
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<p3::Passing> out;
    out.reserve(1000);
    for (int i = 0; i < 1000; ++i) out.emplace_back();
    n += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PassingDefault);

}  // namespace
