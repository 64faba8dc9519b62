#pragma once
// The X2 converter's run: x2_main builds the runtime and runs run_x2, which starts the
// outputs (database task and WebSocket server, or placeholders "DB" and "WS X2") and then
// either mock mode or the SDK connection on the calling thread. Log target "mylaps_x2".
//
// What run_x2 calls of other modules is gathered in X2RunParts so that tests can hand in
// fakes; default_x2_run_parts() wires in the real ones.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "mylapsx2/params.hpp"
#include "mylapsx2/sdk_api.hpp"
#include "norvoc/run.hpp"
#include "norvoc/runtime.hpp"
#include "p3/passing.hpp"
#include "sim/clock.hpp"

namespace mylapsx2 {

// Capacity of the passing channel.
inline constexpr std::size_t kX2ChannelCapacity = 1024;

struct X2RunParts {
  // Called when a task throws, on its thread, with what it threw.
  std::function<void(std::exception_ptr error)> report_task_panic;
  norvoc::LastPassingNumberFn last_passing_number;
  // Blocking; runs on a thread of its own. Cancels the token when its loop ends.
  norvoc::DatabaseTaskFn database_task;
  norvoc::WebSocketServerFn websocket_server;
  // The SDK's functions; called only in SDK mode, before any task is started.
  std::function<common::Result<sdk::Api>()> load_sdk;
  std::shared_ptr<sim::Clock> clock;                       // mock mode's time
  std::chrono::milliseconds mock_period{1000};             // between mock passings
  // SDK mode: after the connection ended, how long the outputs get at most to finish (store
  // what is queued, say goodbye to WebSocket clients) before the run returns. The run goes
  // on as soon as they are done; the limit covers the database task's own limit for storing
  // what it still holds (10 s) and its last look at the channel.
  std::chrono::milliseconds sdk_end_wait{12000};
  // Ctrl-C / SIGTERM stop the run (see common/stop_signals.hpp); the real parts set it.
  bool stop_on_signals = false;
};

X2RunParts default_x2_run_parts();

// Runs with the options already read. nullopt: success; else the run's error text.
std::optional<std::string> run_x2(const X2Params& params, const X2RunParts& parts,
                                  norvoc::Runtime& runtime);

// The process entry: reads the command line, installs the panic-log hook, builds the
// runtime, runs, writes `Error: "<text>"` on standard error for an error; the exit code.
int x2_main(int argc, char** argv);

}  // namespace mylapsx2
