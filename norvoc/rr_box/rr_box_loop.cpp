/*
 * Runs the box on a thread of its own and hands the outcome to a waiting coroutine. The thread
 * opens the port, reads the id, checks the mode, sets the time reference, takes the starting
 * counter and then polls until a cycle returns a result. These steps fill one BoxTimeState, which
 * the cycles go on using. An empty TaskResult is a normal end, a text an error. The token stops
 * the run; it is looked at between steps and in pauses, not during a read.
 */
#include "norvoc/rr_box/rr_box_loop.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/panic.hpp"
#include "logs/log.hpp"
#include "norvoc/rr_box/rr_box_cycle.hpp"
#include "norvoc/text/fields.hpp"
#include "norvoc/text/numbers.hpp"

namespace norvoc::rr_box {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A silent line takes three of these, 1.5 s, and a reply that never comes takes two such lines
// with a 100 ms pause after each: about 3.2 s, in which only the pauses look at the token.
constexpr auto kReadTimeout = 500ms;
constexpr auto kResetPulse = 1s;
constexpr auto kReferencePulse = 100ms;
constexpr std::string_view kTimingMode = "06";

const text::Pattern& any_field_line() {
  static const text::Pattern p(".*;.*");
  return p;
}

// Reads the box's id. Failures only warn; a lost box ends the loop.
std::optional<std::string> identify(BoxLink& link, BoxTimeState& state) {
  static const text::Pattern ack("INFOGET;00");
  auto reply = rr_box_request(link, "INFOGET;01\n", ack);
  if (!reply) {
    if (port_gone(reply.error())) return reply.error();
    logs::warn(kLogTarget, "Can't get INFOGET response");
    return std::nullopt;
  }
  auto data = rr_box_command(link, any_field_line());
  if (!data) {
    if (port_gone(data.error())) return data.error();
    logs::warn(kLogTarget, "Can't get INFOGET data response");
  } else {
    state.decoder_id = rr_box_decoder_id(*data);
    logs::debug(kLogTarget, "Decoder id {}", state.decoder_id.value_or("---"));
  }
  rr_box_read_line(link);
  return std::nullopt;
}

// Checks that the box is in timing mode. nullopt: go on.
std::optional<std::string> check_mode(BoxLink& link) {
  static const text::Pattern ack("CONFGET;00");
  auto reply = rr_box_request(link, "CONFGET;05\n", ack);
  if (!reply) {
    if (port_gone(reply.error())) return reply.error();
    logs::warn(kLogTarget, "Can't get CONFGET response");
    return std::nullopt;
  }
  // "05;06", or the value alone: "06".
  static const text::Pattern data_line("(.*;.*)|(^[0-9A-Fa-f]+$)");
  auto data = rr_box_command(link, data_line);
  if (!data) {
    if (port_gone(data.error())) return data.error();
    logs::warn(kLogTarget, "Can't get CONFGET data response, decoder mode not checked");
  } else {
    // Compared as text: "05;06" and "06" both give "06" and pass, "04;06" has another key and ends
    // in the parsing error, and a bare "6" is refused as a different mode.
    const auto mode = data->find(';') == std::string::npos ? std::optional<std::string>(*data)
                                                            : rr_box_keyed_value(*data, "05");
    if (!mode) return std::string("CONFGET parsing issue");
    if (*mode != kTimingMode) return fmt::format("Decoder not in timing mode {}. Switch it manually", *mode);
    logs::debug(kLogTarget, "Decoder mode {}", *mode);
  }
  rr_box_read_line(link);
  return std::nullopt;
}

// Gives the box the time reference and takes its answer.
std::optional<std::string> set_reference(BoxLink& link, BoxTimeState& state) {
  static const text::Pattern ack("EPOCHREFSET;00");
  const auto epoch = rr_box_epoch_text(link.clock.time);
  if (!epoch) return std::string("Can't set the decoder time reference: the system clock reads before 1970");
  state.reference_time = epoch->second;
  // Written without waiting for the reply, because the DTR pulse comes between the command and its
  // answer; rr_box_request would start reading at once.
  if (auto error = rr_box_write(link, "EPOCHREFSET;" + epoch->first + "\n")) return error;
  rr_box_set_dtr(link, true);
  // The result is not looked at, so DTR is lowered again even when the pause was cancelled.
  link.clock.pause(kReferencePulse, link.token);
  rr_box_set_dtr(link, false);
  auto reply = rr_box_command(link, ack);
  if (!reply) return reply.error();
  auto data = rr_box_command(link, any_field_line());
  if (!data) return data.error();
  rr_box_set_reference(state, *data);
  logs::info(kLogTarget, "Timesync done, ready for passings");
  return std::nullopt;
}

std::optional<std::string> initial_counters(BoxLink& link, BoxTimeState& state) {
  static const text::Pattern ack("PASSINGINFOGET;00.*");
  static const text::Pattern counts("[0-9]*;[0-9]*");
  if (!rr_box_request(link, "PASSINGINFOGET\n", ack)) return std::string("Can't get passing info from decoder");
  auto line = rr_box_command(link, counts);
  if (!line) return line.error();
  rr_box_read_line(link);
  const auto [b, a] = rr_box_passing_counts(*line);
  // Starts at the total the box reports, so passings it already counted are not asked for at the
  // start: "0A;05" gives 10 + 5 = 15, and the cycle first fetches once the total is above 15. The
  // sum stays in 32 bits, like the total it is compared with.
  state.passing_counter = static_cast<std::uint32_t>(a + b);
  logs::debug(kLogTarget, "Initial passing # - {}", state.passing_counter);
  return std::nullopt;
}

common::TaskResult set_up_and_poll(BoxLink& link, const common::Sender<p3::Passing>& passings, bool reset_before_use,
                                   BoxTimeState& state) {
  const auto& token = link.token;
  if (reset_before_use) {
    logs::debug(kLogTarget, "DTR level reset");
    rr_box_set_dtr(link, true);
    if (!link.clock.pause(kResetPulse, token)) return std::nullopt;
    rr_box_set_dtr(link, false);
    logs::info(kLogTarget, "Waiting for decoder reset...");
    logs::info(kLogTarget, "Reset done");
  }
  // Also covers a start without the reset, so the pulse in set_reference begins from low either
  // way.
  rr_box_set_dtr(link, false);

  // A step that fails while the run is being stopped is no error of the box.
  using Step = std::optional<std::string> (*)(BoxLink&, BoxTimeState&);
  const Step steps[] = {
      &identify,
      [](BoxLink& l, BoxTimeState&) { return check_mode(l); },
      &set_reference,
      &initial_counters,
  };
  for (const Step step : steps) {
    if (token.is_cancelled()) return std::nullopt;
    if (auto error = step(link, state)) {
      if (token.is_cancelled()) return std::nullopt;
      return error;
    }
  }

  CycleState cycle;
  for (;;) {
    // Two layers of optional: an empty outer one asks for the next cycle, while a present but
    // empty TaskResult ends the loop as a success.
    if (auto end = rr_box_cycle(link, cycle, state, passings)) return *end;
  }
}

// The box loop's thread and its outcome, shared by the thread and the waiting coroutine.
struct BoxThread {
  common::CancellationToken token;
  std::atomic<bool> done{false};
  common::TaskResult result;
  std::exception_ptr failure;
  std::thread thread;

  // Finds the thread still joinable when the coroutine is destroyed, or throws, while waiting. The
  // thread works on this object through a plain pointer, so it has to finish before the fields go;
  // the join blocks until it has noticed the token and returned.
  ~BoxThread() {
    if (!thread.joinable()) return;
    if (!done) token.cancel();
    thread.join();
  }
};

}  // namespace

common::TaskResult rr_box_loop(const common::CancellationToken& token, const std::string& port_name,
                               const common::Sender<p3::Passing>& passings, bool reset_before_use,
                               BoxTimeState& state, const BoxEnv& env) {
  auto opened = env.open(port_name, kBoxBaud);
  if (!opened) return opened.error();
  BoxPort& port = **opened;
  if (const auto ec = port.set_read_timeout(kReadTimeout)) {
    return fmt::format("Can't set serial port timeout {}", box_io_error_text(ec));
  }
  if (const auto ec = port.flush()) return fmt::format("Can't flush serial port {}", box_io_error_text(ec));
  BoxLink link{port, env.clock, token};
  return set_up_and_poll(link, passings, reset_before_use, state);
}

asio::awaitable<common::TaskResult> rr_box_task(std::string port_name, common::Sender<p3::Passing> passings,
                                                bool reset_before_use, common::CancellationToken token) {
  auto box = std::make_shared<BoxThread>();
  box->token = token;
  // The thread gets a plain pointer: a shared_ptr would keep the object alive until the thread
  // ended, and the destructor could not cancel it.
  box->thread = std::thread([box = box.get(), port_name = std::move(port_name), passings = std::move(passings),
                             reset_before_use] {
    common::set_thread_name("norvoc-rr-box");
    try {
      BoxTimeState state;
      box->result = rr_box_loop(box->token, port_name, passings, reset_before_use, state);
    } catch (...) {
      // An exception that left the thread function would end the process; it is kept here and
      // thrown again in the coroutine.
      box->failure = std::current_exception();
    }
    // Set last: result and failure are plain fields, which the coroutine reads only after it has
    // seen this flag.
    box->done = true;
  });

  // The thread touches nothing of the runtime; the task looks for its end a few times a second.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!box->done) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  box->thread.join();
  if (box->failure) std::rethrow_exception(box->failure);
  co_return std::move(box->result);
}

std::optional<std::string> rr_box_decoder_id(std::string_view line) {
  logs::debug(kLogTarget, "Info get response: {}", line);
  const std::string text = without_line_feeds(line);
  const auto fields = text::split_at(text, ';');
  if (fields.size() != 2) return std::nullopt;
  const auto id = text::parse_hex<std::uint32_t>(fields[1]);
  if (!id) {
    logs::error(kLogTarget, "Invalid decoder id {} / {}", fields[1], text::number_error_text(id.error()));
    return std::nullopt;
  }
  logs::debug(kLogTarget, "Decoder id A-{}", *id);
  // Read as hexadecimal, shown in decimal: "01;1A2B" gives "A-6699".
  return fmt::format("A-{}", *id);
}

std::optional<std::string> rr_box_keyed_value(std::string_view line, std::string_view key) {
  const std::string text = without_line_feeds(line);
  const auto fields = text::split_at(text, ';');
  if (fields.size() != 2 || fields[0] != key) return std::nullopt;
  return std::string(fields[1]);
}

std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> rr_box_epoch_text(
    const TimeSource& time) {
  const auto now = time.now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Tests the clock's own ticks, because the cast to seconds cuts toward zero: half a second
  // before 1970 would give 0 and pass as valid.
  if (now.time_since_epoch().count() < 0) return std::nullopt;
  // 1743296400 s becomes "67e89790", and 10 s "0a". The time point keeps its fraction of a second,
  // which the text has lost.
  return std::pair{fmt::format("{:02x}", seconds), now};
}

}  // namespace norvoc::rr_box
