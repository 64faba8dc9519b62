/*
 * Fills both output slots whatever the options are: with the real output when its parameter is
 * set, else with a coroutine that sleeps until the token is cancelled. The database task goes
 * through spawn_blocking, while the WebSocket server and the placeholders are spawned on the
 * io_context.
 */
#include "mylapsx2/outputs.hpp"

#include <memory>
#include <string>

#include "logs/log.hpp"

namespace mylapsx2 {
namespace {

// Takes the token by value so that the coroutine's frame keeps its own copy while suspended.
// Cancellation counts as success.
boost::asio::awaitable<common::TaskResult> inactivated(common::CancellationToken token) {
  co_await token.cancelled();
  co_return std::nullopt;
}

boost::asio::awaitable<common::TaskResult> x2_spawn_inactivated_task(const std::string& name,
                                                                     common::CancellationToken token) {
  logs::debug("mylaps_x2", "Inactivated task {}", name);
  return inactivated(std::move(token));
}

}  // namespace

void start_x2_outputs(norvoc::TaskSet& tasks, std::size_t db_slot, std::size_t ws_slot,
                      boost::asio::io_context& ioc, const X2Params& params,
                      const common::Sender<p3::Passing>& sender,
                      const common::CancellationToken& token, const X2RunParts& parts) {
  if (params.db_url) {
    // The capture subscribes while this call runs, not when the job starts. The shared_ptr lets
    // the closure be copied without a second subscription.
    tasks.spawn_blocking(
        db_slot, "norvoc-db",
        [db = parts.database_task, url = *params.db_url, timeout = params.db_connection_timeout_ms,
         pool = params.db_connection_pool_size_max,
         // Durable: the database must lose nothing, so the source is held back instead.
         rx = std::make_shared<common::Receiver<p3::Passing>>(sender.subscribe_durable()), token] {
          // Moves the receiver out of the closure, so the job may run only once.
          return db(url, timeout, pool, std::move(*rx), token);
        });
  } else {
    tasks.spawn(db_slot, ioc, x2_spawn_inactivated_task("DB", token));
  }
  if (params.websocket_port) {
    tasks.spawn(ws_slot, ioc, parts.websocket_server(*params.websocket_port, sender, token));
  } else {
    tasks.spawn(ws_slot, ioc, x2_spawn_inactivated_task("WS X2", token));
  }
}

}  // namespace mylapsx2
