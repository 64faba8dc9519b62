#pragma once
// How a run's passing source ends and how its task results become the run's result; shared
// by the decoder converters and the X2 converter.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "p3/passing.hpp"

namespace norvoc {

// When the passing source ends, however it ends: cancels the token, then closes the passing
// channel. Nothing can be sent after that, so the outputs, which go on taking passings after
// the cancellation, know that they have seen the last one once the channel reports closed.
struct StopOnEnd {
  common::CancellationToken token;
  common::Sender<p3::Passing> passings;
  ~StopOnEnd() {
    token.cancel();
    passings.close();
  }
};

// Runs `task` and then does what StopOnEnd does.
boost::asio::awaitable<common::TaskResult> stopping_when_done(
    boost::asio::awaitable<common::TaskResult> task, common::CancellationToken token,
    common::Sender<p3::Passing> passings);

// The error texts of the results, in order, joined by ","; empty when there are none.
std::string join_errors(const std::vector<common::TaskResult>& results);

}  // namespace norvoc
