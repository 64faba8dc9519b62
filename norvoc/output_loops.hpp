#pragma once
// The logging task, the RaceResult-file task and the placeholder task of a run.
//
// The loops take a receiver that the caller subscribed before spawning them, so each sees
// every passing sent after its subscription. They end with success when the token is
// cancelled (tested before every receive, so passings still waiting then are dropped), and
// with the receive's error text ("channel lagged by N", "channel closed") when their
// receiver fell behind or the channel closed; they never cancel the token themselves.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "p3/passing.hpp"

namespace norvoc {

// Appends passings to the RaceResult file at a path; reports its own problems.
using RrFileWriter = std::function<void(const std::vector<p3::Passing>&, const std::string&)>;

// Logs each passing (">>> " and its JSON, target "common").
boost::asio::awaitable<common::TaskResult> logging_loop(common::CancellationToken token,
                                                        common::Receiver<p3::Passing> rx);

// Hands each passing, as a list of one, to `writer` with `path`.
boost::asio::awaitable<common::TaskResult> rr_file_loop(std::string path,
                                                        common::CancellationToken token,
                                                        common::Receiver<p3::Passing> rx,
                                                        RrFileWriter writer);

// Logs "Inactivated task <name>" (debug, target "norvoc"); the returned task waits for the
// token and ends with success.
boost::asio::awaitable<common::TaskResult> inactivated_task(const std::string& name,
                                                            common::CancellationToken token);

}  // namespace norvoc
