#include "norvoc/output_loops.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/passing_log.hpp"
#include "logs/log.hpp"

namespace norvoc {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Kind = common::RecvError::Kind;

struct LoopTexts {
  const char* start;
  const char* end;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits for the next passing (or the cancellation, or, once cancelled, `idle` without one)
// instead of polling, so an idle loop costs nothing and a passing is handled as soon as it
// arrives. Then hands everything waiting to `handle` as one batch.
asio::awaitable<common::TaskResult> passing_loop(
    LoopTexts texts, common::CancellationToken token, common::Receiver<p3::Passing> rx,
    OutputLoopOptions options, std::function<void(const std::vector<p3::Passing>&)> handle) {
  logs::debug("norvoc", "{}", texts.start);
  bool draining = false;
  std::vector<p3::Passing> batch;
  for (;;) {
    if (!draining && token.is_cancelled()) draining = true;
    common::RecvResult<p3::Passing> r = rx.try_recv();
    if (!r && r.error.kind == Kind::Empty) {
      if (draining) {
        auto woken = co_await (rx.recv() || sleep_for(options.drain_idle));
        if (woken.index() == 1) break;  // nothing more came
        r = std::move(std::get<0>(woken));
      } else {
        auto woken = co_await (rx.recv() || token.cancelled());
        if (woken.index() == 1) continue;  // drain what is left, then end
        r = std::move(std::get<0>(woken));
      }
    }
    if (r) {
      batch.clear();
      batch.push_back(std::move(*r.value));
      rx.take_ready(batch, options.max_batch - 1);
      handle(batch);
      continue;
    }
    if (r.error.kind == Kind::Lagged) {
      logs::error("norvoc", "Output fell behind, {} passings missed", r.error.missed);
      continue;
    }
    if (r.error.kind == Kind::Closed && (draining || token.is_cancelled())) break;
    logs::warn("norvoc", "Ending logging loop");
    co_return r.error.text();
  }
  logs::debug("norvoc", "{}", texts.end);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<common::TaskResult> logging_loop(common::CancellationToken token,
                                                 common::Receiver<p3::Passing> rx,
                                                 OutputLoopOptions options) {
  return passing_loop({"Starting logging loop", "Log loop end"}, std::move(token), std::move(rx),
                      options, [](const std::vector<p3::Passing>& batch) {
                        common::log_passing_json(batch);
                      });
}

asio::awaitable<common::TaskResult> rr_file_loop(std::string path, common::CancellationToken token,
                                                 common::Receiver<p3::Passing> rx,
                                                 RrFileWriter writer, OutputLoopOptions options) {
  return passing_loop({"Starting RR file append loop", "RR loop end"}, std::move(token),
                      std::move(rx), options,
                      [path = std::move(path), writer = std::move(writer)](
                          const std::vector<p3::Passing>& batch) { writer(batch, path); });
}

asio::awaitable<common::TaskResult> inactivated_task(const std::string& name,
                                                     common::CancellationToken token) {
  logs::debug("norvoc", "Inactivated task {}", name);
  return [](common::CancellationToken token) -> asio::awaitable<common::TaskResult> {
    co_await token.cancelled();
    co_return std::nullopt;
  }(std::move(token));
}

}  // namespace norvoc
