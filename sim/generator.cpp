/*
 * Makes numbered passings and sends them to the clients, with a pause after each, until the range
 * is used up or an exit is requested. The loop pulls a passing, has it encoded for the decoder
 * kind, publishes the bytes through the hub and then sleeps on the exit signal, so a request cuts
 * the pause short. Passing contents and pauses draw on the same random source. PassingGenerator
 * has no lock, so one thread must own it.
 */
#include "sim/generator.hpp"

#include "logs/log.hpp"
#include "sim/client_hub.hpp"
#include "sim/exit_signal.hpp"
#include "sim/formats.hpp"

namespace sim {
namespace {
constexpr std::string_view kGeneratorTarget = "norvoc_sim";
}

// Members are set in declaration order, so clock_ and settings_ are ready when start_ and current_
// read them; the parameters are already moved from by then. The clock must not be null.
PassingGenerator::PassingGenerator(SimParams settings, std::shared_ptr<Clock> clock,
                                   std::shared_ptr<Random> random)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      random_(std::move(random)),
      start_(clock_->steady_now()),
      current_(settings_.passing_numbers.from) {}

std::optional<p3::Passing> PassingGenerator::next_passing() {
  // done_ marks the normal end; the comparison catches a range whose start lies above its end. A
  // range of 5 to 5 gives one passing, numbered 5.
  if (done_ || current_ > settings_.passing_numbers.to) return std::nullopt;
  p3::Passing p = p3::default_passing();
  p.decoder_id = settings_.decoder_id;
  p.passing_number = current_;
  if (settings_.transponders && !settings_.transponders->empty()) {
    const auto& list = *settings_.transponders;
    p.transponder = list[random_->index(list.size())];
  }
  const auto now = clock_->now();
  p.rtc_time = rfc3339_text(now, clock_->utc_offset_seconds(now));
  p.strength = static_cast<double>(settings_.strength);
  p.hits = settings_.hits;
  if (settings_.tran_codes && !settings_.tran_codes->empty()) {
    const auto& list = *settings_.tran_codes;
    p.tran_code = list[random_->index(list.size())];
  }
  if (current_ == settings_.passing_numbers.to) {
    done_ = true;  // the last number may be the largest u64: don't step past it
  } else {
    ++current_;
  }
  return p;
}

void publish_waiting(ClientHub& hub, std::vector<std::uint8_t> bytes) {
  for (const auto& client : hub.publish(make_message(std::move(bytes)), kClientWait)) {
    logs::warn(kGeneratorTarget, "Client {} fell too far behind and was disconnected", client);
  }
}

std::chrono::milliseconds passing_delay(const SimParams& settings, Random& random) {
  const auto [from, to] = settings.delay_range;
  const std::uint64_t ms = from < to ? random.uniform(from, to) : from;
  logs::debug(kGeneratorTarget, "Delay ms: {}", ms);
  // Pauses beyond what a duration holds are capped (about 292 million years).
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX) / 1000000;
  // The cap is 9,223,372,036,854 ms, about 292 years: ExitSignal::wait_for takes nanoseconds, and
  // a larger count times 1,000,000 would overflow 64 bits.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < kMax ? ms : kMax));
}

void passing_generator_loop(const SimParams& settings, ClientHub& hub, ExitSignal& exit,
                            std::shared_ptr<Clock> clock, std::shared_ptr<Random> random) {
  PassingGenerator gen(settings, clock, random);
  while (auto passing = gen.next_passing()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        clock->steady_now() - gen.start());
    auto bytes = passing_message(*passing, settings.decoder_type, elapsed);
    if (!bytes) {
      exit.request(1);
      return;
    }
    if (logs::enabled(logs::Level::Debug, kGeneratorTarget)) {
      logs::debug(kGeneratorTarget, ">>> {}", p3::passing_to_json_text(*passing));
    }
    publish_waiting(hub, std::move(*bytes));
    const auto pause = passing_delay(settings, *random);
    // Without a pause only look at the signal: a zero-length wait still costs a system call.
    if (pause.count() == 0 ? exit.code().has_value() : exit.wait_for(pause)) return;
  }
  logs::info(kGeneratorTarget, "Reached max passing number, finished.");
  logs::debug(kGeneratorTarget, "Shutdown delay");
  // The pause after the last passing has already run, so a 1000 ms pause and a 5 second delay end
  // the run about 6 seconds after that passing. The io_context keeps running meanwhile, as it is
  // stopped only once a code is requested.
  if (exit.wait_for(std::chrono::seconds(settings.shutdown_delay_secs))) return;
  exit.request(0);
}

}  // namespace sim
