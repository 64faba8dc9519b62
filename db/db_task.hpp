#pragma once
// The database task: stores every passing of the passing channel through a PassingStore.
//
// It blocks its thread for its whole life (the client libraries block), so the run
// function calls it on a thread of its own. Log target "norvoc_db".
//
// It reads a durable receiver: while inserts succeed it takes everything waiting in one go
// and stores it as one batch, and a decoder that sends faster than the database stores is
// held back by the channel rather than overtake it. What happens to a passing that is not
// stored depends on why:
// - the server is unreachable (no answer, lost connection, time-out): the passing waits in
//   a first-in-first-out retry queue, retried about every second; new passings join its
//   back while it holds some, so the task keeps reading and the live outputs never freeze
//   for a dead database. Once the queue is full, further passings are dropped for the store
//   alone, with one error record per run of drops (count, first and last passing numbers);
// - the server refused it (it answered with an error): it is tried again a few times, a
//   short pause apart, while the passings behind it go on; then it is logged whole at error
//   level and dropped.
// A passing is never sent again on the passing channel, so every other output sees each
// passing exactly once.
//
// Stopping: once the token is cancelled the task takes what the channel still holds (until
// it is closed, or empty for a while), tries to store everything it holds for at most
// `shutdown_limit`, logs whatever stays unstored as one error record with the count and the
// passing numbers, and ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "db/store.hpp"
#include "p3/passing.hpp"

namespace db {

struct DbTaskOptions {
  using Clock = std::chrono::steady_clock;
  std::size_t retry_queue_capacity = 50000;          // passings held for an unreachable server; at least 1
  std::size_t max_batch = 1000;                       // passings stored in one request, at most
  std::chrono::milliseconds retry_interval{1000};     // between retries of the queue
  std::chrono::milliseconds retry_pause{200};         // before a refused passing is tried again
  unsigned refused_retries = 3;                       // further attempts of a refused passing
  std::chrono::milliseconds idle_wait{100};           // longest wait for the next passing
  std::chrono::milliseconds drain_idle{1000};         // after cancellation: stop reading when empty this long
  std::chrono::milliseconds shutdown_limit{10000};    // time to store what is held at the end
  std::function<Clock::time_point()> now;             // the clock; steady_clock when empty
};

// Opens the store (connect_store) and runs the loop. When the store can't be opened it
// returns that error text and leaves the token alone; otherwise it ends with success when
// the token is cancelled, the channel closes under it ("Unexpected error with db ...") or a
// passing with msg "TEST_BREAK" arrives, and then cancels the token itself.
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
