#include "norvoc/output_loops.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/passing_log.hpp"
#include "logs/log.hpp"

namespace norvoc {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

struct LoopTexts {
  const char* start;
  const char* end;
};

// Takes passings one by one until the token is cancelled or a receive fails. Waits for the
// next passing (or the cancellation) instead of polling, so an idle loop costs nothing and a
// passing is handled as soon as it arrives.
boost::asio::awaitable<common::TaskResult> passing_loop(
    LoopTexts texts, common::CancellationToken token, common::Receiver<p3::Passing> rx,
    std::function<void(const p3::Passing&)> handle) {
  logs::debug("norvoc", "{}", texts.start);
  for (;;) {
    if (token.is_cancelled()) {
      logs::debug("norvoc", "{}", texts.end);
      co_return std::nullopt;
    }
    auto r = rx.try_recv();
    if (!r && r.error.kind == common::RecvError::Kind::Empty) {
      auto woken = co_await (rx.recv() || token.cancelled());
      if (woken.index() == 1) continue;  // the token test above ends the loop
      r = std::move(std::get<0>(woken));
    }
    if (r) {
      handle(*r.value);
      continue;
    }
    logs::warn("norvoc", "Ending logging loop");
    co_return r.error.text();
  }
}

}  // namespace

boost::asio::awaitable<common::TaskResult> logging_loop(common::CancellationToken token,
                                                        common::Receiver<p3::Passing> rx) {
  return passing_loop({"Starting logging loop", "Log loop end"}, std::move(token), std::move(rx),
                      [](const p3::Passing& p) { common::log_passing_json({p}); });
}

boost::asio::awaitable<common::TaskResult> rr_file_loop(std::string path,
                                                        common::CancellationToken token,
                                                        common::Receiver<p3::Passing> rx,
                                                        RrFileWriter writer) {
  return passing_loop({"Starting RR file append loop", "RR loop end"}, std::move(token),
                      std::move(rx),
                      [path = std::move(path), writer = std::move(writer)](const p3::Passing& p) {
                        writer({p}, path);
                      });
}

boost::asio::awaitable<common::TaskResult> inactivated_task(const std::string& name,
                                                            common::CancellationToken token) {
  logs::debug("norvoc", "Inactivated task {}", name);
  return [](common::CancellationToken token) -> boost::asio::awaitable<common::TaskResult> {
    co_await token.cancelled();
    co_return std::nullopt;
  }(std::move(token));
}

}  // namespace norvoc
