#include "norvoc/output_loops.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/passing_log.hpp"
#include "logs/log.hpp"

namespace norvoc {

namespace {

namespace asio = boost::asio;
using Input = common::OutputReceiver<p3::Passing>;
using Next = Input::Next;
using Clock = Input::Clock;

constexpr const char* kOutputLoopsTarget = "norvoc";

struct LoopTexts {
  const char* start;
  const char* end;
  const char* not_done;  // what happens to passings sent after the stop limit
};

// What a loop does with its passings. `due` and `retry` are for an output that keeps what
// it could not hand on: when to try again, and the attempt; `finish` runs once the loop
// stops taking passings, with the time the stop limit ends.
struct Sink {
  std::function<void(const std::vector<p3::Passing>&)> take;
  std::function<std::optional<Clock::time_point>()> due = [] { return std::nullopt; };
  std::function<void()> retry = [] {};
  std::function<asio::awaitable<void>(std::optional<Clock::time_point>)> finish = nullptr;
};

// Waits for the next passings (or the cancellation, or a retry that is due) instead of
// polling, so an idle loop costs nothing and a passing is handled as soon as it arrives.
// Then hands everything waiting to the sink as one batch.
asio::awaitable<common::TaskResult> passing_loop(LoopTexts texts, common::CancellationToken token,
                                                 common::Receiver<p3::Passing> rx,
                                                 OutputLoopOptions options, Sink sink) {
  logs::debug(kOutputLoopsTarget, "{}", texts.start);
  Input in(std::move(rx), std::move(token), options.stop_limit);
  std::vector<p3::Passing> batch;
  common::TaskResult result;
  for (bool running = true; running;) {
    batch.clear();
    switch (co_await in.next(batch, options.max_batch, sink.due())) {
      case Next::Values:
        sink.take(batch);
        break;
      case Next::Gap:
        logs::error(kOutputLoopsTarget, "Output fell behind, {} passings missed", in.missed());
        break;
      case Next::Wake:
        break;
      case Next::StopLimit:
        logs::warn(kOutputLoopsTarget, "The decoder task had not ended {} s after the stop: passings it still sends are not {}",
                   options.stop_limit.count() / 1000.0, texts.not_done);
        running = false;
        break;
      case Next::Closed:
        if (!in.stopping()) {
          logs::warn(kOutputLoopsTarget, "Ending logging loop");
          result = std::string("channel closed");
        }
        running = false;
        break;
    }
    // Under steady traffic the wait above never times out: look here whether a retry is due.
    if (const auto due = sink.due(); due && Clock::now() >= *due) sink.retry();
  }
  if (sink.finish) co_await sink.finish(in.deadline());
  logs::debug(kOutputLoopsTarget, "{}", texts.end);
  co_return result;
}

asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<common::TaskResult> logging_loop(common::CancellationToken token,
                                                 common::Receiver<p3::Passing> rx,
                                                 OutputLoopOptions options) {
  Sink sink{[](const std::vector<p3::Passing>& batch) { common::log_passing_json(batch); }};
  return passing_loop({"Starting logging loop", "Log loop end", "logged"}, std::move(token),
                      std::move(rx), options, std::move(sink));
}

asio::awaitable<common::TaskResult> rr_file_loop(std::string path, common::CancellationToken token,
                                                 common::Receiver<p3::Passing> rx,
                                                 ws::RrFileAccess file, OutputLoopOptions options) {
  struct State {
    ws::RrFileQueue queue;
    std::optional<Clock::time_point> next_try;  // set while the file refuses what is held
    std::chrono::milliseconds interval;

    void write() {
      if (queue.write()) {
        next_try.reset();
      } else {
        next_try = Clock::now() + interval;
      }
    }
  };
  auto state = std::make_shared<State>(
      State{ws::RrFileQueue(std::move(path), std::move(file), options.rr_held_max), std::nullopt,
            options.retry_interval});
  Sink sink;
  sink.take = [state](const std::vector<p3::Passing>& batch) {
    state->queue.add(batch);
    if (!state->next_try) state->write();  // while the file refuses, wait for the retry
  };
  sink.due = [state] { return state->next_try; };
  sink.retry = [state] { state->write(); };
  // What the file still refused at the stop gets tries until the stop limit.
  sink.finish = [state](std::optional<Clock::time_point> deadline) -> asio::awaitable<void> {
    while (state->next_try && deadline && *state->next_try < *deadline) {
      co_await sleep_until(*state->next_try);
      state->write();
    }
    state->queue.give_up();
  };
  return passing_loop({"Starting RR file append loop", "RR loop end", "written to the RR file"},
                      std::move(token), std::move(rx), options, std::move(sink));
}

asio::awaitable<common::TaskResult> inactivated_task(const std::string& name,
                                                     common::CancellationToken token) {
  logs::debug(kOutputLoopsTarget, "Inactivated task {}", name);
  return [](common::CancellationToken token) -> asio::awaitable<common::TaskResult> {
    co_await token.cancelled();
    co_return std::nullopt;
  }(std::move(token));
}

}  // namespace norvoc
