#pragma once
// The database task: stores every passing of the passing channel through a PassingStore.
//
// It blocks its thread for its whole life (the client libraries block), so the run
// function calls it on a thread of its own. Log target "norvoc_db".
//
// A passing whose insert fails twice (200 ms apart) is kept in the task's own bounded
// first-in-first-out retry queue; it is never sent again on the passing channel, so every
// other output sees each passing exactly once. The queue is retried, oldest first, about
// every second and after each successful insert; while it holds passings, new ones join
// its back without an attempt of their own. When the queue is full the newest passing is
// given up with an error record that holds it whole. At shutdown the task
// stores what is still waiting in its receiver and its queue within a short limit and
// logs every passing it could not store.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "db/store.hpp"
#include "p3/passing.hpp"

namespace db {

struct DbTaskOptions {
  std::size_t retry_queue_capacity = 50000;          // passings held for retry; at least 1
  std::chrono::milliseconds retry_interval{1000};     // between timed retries of the queue
  std::chrono::milliseconds retry_pause{200};         // between the two attempts of a passing
  std::chrono::milliseconds idle_wait{100};           // longest wait for the next passing
  std::chrono::milliseconds shutdown_limit{5000};     // time to empty the queue at the end
};

// Opens the store (connect_store) and runs the loop. When the store can't be opened it
// returns that error text and leaves the token alone; otherwise it ends with success when
// the token is cancelled, the channel fails ("Unexpected error with db ...") or a passing
// with msg "TEST_BREAK" arrives, and then cancels the token itself.
common::TaskResult database_task(std::string url, std::uint32_t timeout_ms, std::uint8_t pool_max,
                                 common::Receiver<p3::Passing> rx, common::CancellationToken token);

// The loop on a store that is already open; database_task calls it. Cancels the token
// when it ends; always returns success.
common::TaskResult run_db_loop(PassingStore& store, common::Receiver<p3::Passing>& rx,
                               const common::CancellationToken& token, const DbTaskOptions& options = {});

// One insert, and after a failure a second one `pause` later; nullopt when stored, else
// the second attempt's error text.
std::optional<std::string> insert_with_retry(PassingStore& store, const p3::Passing& passing,
                                             std::chrono::milliseconds pause);

}  // namespace db
