#pragma once
// The logging task, the RaceResult-file task and the placeholder task of a run.
//
// The loops take a durable receiver that the caller subscribed before spawning them, so each
// sees every passing sent after its subscription, and a sender using the waiting send is held
// back rather than let them miss one. Each takes every passing waiting for it at once and
// handles them as one batch (the RaceResult file: one open and one write).
//
// When the token is cancelled a loop does not stop at once: it goes on taking what the
// channel holds until the channel is closed (the run closes it once the decoder task has
// ended, so nothing more can arrive) or has stayed empty for `drain_idle`, then ends with
// success. A gap (a sender that overwrote what the loop had not taken) is logged as an error
// and the loop goes on. The channel closed while the token is not cancelled ends the loop
// with "channel closed". They never cancel the token themselves.

#include <chrono>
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

struct OutputLoopOptions {
  std::size_t max_batch = 4096;                      // passings handled in one go, at most
  std::chrono::milliseconds drain_idle{1000};        // after cancellation: end when empty this long
};

// Logs each passing (">>> " and its JSON, target "common").
boost::asio::awaitable<common::TaskResult> logging_loop(common::CancellationToken token,
                                                        common::Receiver<p3::Passing> rx,
                                                        OutputLoopOptions options = {});

// Hands the passings waiting, as one list, to `writer` with `path`.
boost::asio::awaitable<common::TaskResult> rr_file_loop(std::string path,
                                                        common::CancellationToken token,
                                                        common::Receiver<p3::Passing> rx,
                                                        RrFileWriter writer,
                                                        OutputLoopOptions options = {});

// Logs "Inactivated task <name>" (debug, target "norvoc"); the returned task waits for the
// token and ends with success.
boost::asio::awaitable<common::TaskResult> inactivated_task(const std::string& name,
                                                            common::CancellationToken token);

}  // namespace norvoc
