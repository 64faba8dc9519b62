#pragma once
// The database task: stores every passing of the passing channel through a PassingStore.
//
// It blocks its thread for its whole life (the client libraries block), so the run
// function calls it on a thread of its own. Log target "norvoc_db".
//
// It reads a durable receiver and stores what it holds in batches. The store's calls run on
// a thread of their own, so the time a server takes to answer never stops the reading:
// while a call is in flight the task keeps taking passings into its own bounded queue
// (`retry_queue_capacity`). Only once that queue is full does it stop reading, and the
// channel then holds the decoder back, as it does for a database slower than the decoder:
// a server that answers, however slowly, never loses a passing.
// What happens to a passing that is not stored depends on why:
// - the server is unreachable (no answer, lost connection, time-out): the passing waits at
//   the front of the queue, retried about every second. Passings are dropped for the store
//   alone only when the server is known to be unreachable (a call failed so, or has had no
//   answer for `answer_limit`), the queue is full and the channel behind the task is full
//   too, so that the decoder would otherwise be held back. Queue and channel together hold
//   a hang of many seconds (50,000 + 64,000 passings in the decoder converters). Drops come
//   with one error record per run of drops (count, first and last passing numbers), so a
//   dead database never holds the decoder back for long. The passings dropped are the
//   oldest the channel holds: those behind them, still in the channel, are stored once the
//   server is back;
// - the answer was lost after the passing was sent: it is retried like an unreachable one,
//   and the store's mark on it (see StoreItem) keeps the retry from storing it twice;
// - the server refused it (it answered with an error): it is tried again a few times, a
//   short pause apart, while the passings behind it go on; then it is logged whole at error
//   level and dropped.
// A passing is never sent again on the passing channel, so every other output sees each
// passing exactly once.
//
// Stopping: once the token is cancelled the task takes what the channel still holds (until
// it is closed, or empty for a while), and stores what it holds; the whole stop, the call
// in flight included, takes at most `shutdown_limit`. A call still in flight then is
// aborted (PassingStore::abort_calls) and left behind if it does not end at once. One error
// record names what stays unstored: the passings certainly not stored, and apart from them
// those sent without an answer, which the server may or may not have stored.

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
  // A call in flight longer has had no answer: the server counts as unreachable. Unset:
  // twice the store's read time-out (a stopped server fails a call after about one; a call
  // of several requests, each answered in time, may take longer than one).
  std::optional<std::chrono::milliseconds> answer_limit;
  std::chrono::milliseconds retry_pause{200};         // before a refused passing is tried again
  unsigned refused_retries = 3;                       // further attempts of a refused passing
  std::chrono::milliseconds idle_wait{100};           // longest wait for the next passing
  std::chrono::milliseconds drain_idle{1000};         // after cancellation: stop reading when empty this long
  std::chrono::milliseconds shutdown_limit{10000};    // the whole stop, from the cancellation on
  std::chrono::milliseconds abort_grace{1000};        // within the limit: for an aborted call to end (a connect in progress is not cut)
  std::function<Clock::time_point()> now;             // the clock; steady_clock when empty
};

// Opens the store (connect_store) and runs the loop. When the store can't be opened it
// returns that error text and leaves the token alone; otherwise it ends with success when
// the token is cancelled, the channel closes under it ("Unexpected error with db ...") or a
// passing with msg "TEST_BREAK" arrives, and then cancels the token itself.
common::TaskResult database_task(std::string url, std::uint32_t timeout_ms, std::uint8_t pool_max,
                                 common::Receiver<p3::Passing> rx, common::CancellationToken token);

// The loop on a store that is already open; database_task calls it. The store's calls run
// on a thread of the loop's own, which keeps a handle on the store while a call it had to
// leave behind is still running. Cancels the token when it ends; always returns success.
common::TaskResult run_db_loop(StoreHandle store, common::Receiver<p3::Passing>& rx,
                               const common::CancellationToken& token, const DbTaskOptions& options = {});

// One insert, and after a failure a second one `pause` later; nullopt when stored, else
// the second attempt's error text.
std::optional<std::string> insert_with_retry(PassingStore& store, const p3::Passing& passing,
                                             std::chrono::milliseconds pause);

}  // namespace db
