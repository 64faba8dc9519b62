#pragma once
// The logging task, the RaceResult-file task and the placeholder task of a run.
//
// The loops take a durable receiver that the caller subscribed before spawning them, so each
// sees every passing sent after its subscription, and a sender using the waiting send is held
// back rather than let them miss one. Each takes every passing waiting for it at once and
// handles them as one batch (the RaceResult file: one open and one write).
//
// When the token is cancelled a loop does not stop at once: it goes on taking passings
// until the channel is closed (the run closes it once the decoder task has ended, so nothing
// more can arrive), for at most `stop_limit` (see common/output_receiver.hpp), then ends
// with success. A gap (a sender that overwrote what the loop had not taken) is logged as an
// error and the loop goes on. The channel closed while the token is not cancelled ends the
// loop with "channel closed". They never cancel the token themselves.
//
// The RaceResult file loop keeps what the file did not take (ws::RrFileQueue) and tries
// again every `retry_interval` while it holds something, also while stopping; whatever is
// still held at the stop limit is named in one error record.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/output_receiver.hpp"
#include "common/task.hpp"
#include "p3/passing.hpp"
#include "ws/rr_file_queue.hpp"

namespace norvoc {

struct OutputLoopOptions {
  std::size_t max_batch = 4096;                       // passings handled in one go, at most
  std::chrono::milliseconds stop_limit = common::kStopLimit;  // after cancellation, at most
  std::chrono::milliseconds retry_interval{1000};     // RaceResult file: between write attempts
  std::size_t rr_held_max = ws::RrFileQueue::kDefaultCapacity;  // RaceResult file: lines kept
};

// Logs each passing (">>> " and its JSON, target "common").
boost::asio::awaitable<common::TaskResult> logging_loop(common::CancellationToken token,
                                                        common::Receiver<p3::Passing> rx,
                                                        OutputLoopOptions options = {});

// Appends the passings to the RaceResult file at `path` through `file` (the real file in a
// run, a fake in tests).
boost::asio::awaitable<common::TaskResult> rr_file_loop(std::string path,
                                                        common::CancellationToken token,
                                                        common::Receiver<p3::Passing> rx,
                                                        ws::RrFileAccess file,
                                                        OutputLoopOptions options = {});

// Logs "Inactivated task <name>" (debug, target "norvoc"); the returned task waits for the
// token and ends with success.
boost::asio::awaitable<common::TaskResult> inactivated_task(const std::string& name,
                                                            common::CancellationToken token);

}  // namespace norvoc
