/*
 * Ends a run's passing source in a fixed way and folds the task results into one text.
 */
#include "norvoc/run_end.hpp"

namespace norvoc {

boost::asio::awaitable<common::TaskResult> stopping_when_done(
    boost::asio::awaitable<common::TaskResult> task, common::CancellationToken token,
    common::Sender<p3::Passing> passings) {
  // Lives in the coroutine frame, so its destructor also runs when the task throws.
  StopOnEnd guard{std::move(token), std::move(passings)};
  co_return co_await std::move(task);
}

std::string join_errors(const std::vector<common::TaskResult>& results) {
  std::string joined;
  for (const auto& r : results) {
    if (!r) continue;
    // Results "a", none, "b" give "a,b".
    if (!joined.empty()) joined += ',';
    joined += *r;
  }
  return joined;
}

}  // namespace norvoc
