#include "mylapsx2/run.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "common/panic.hpp"
#include "common/stop_signals.hpp"
#include "db/db_task.hpp"
#include "db/store.hpp"
#include "logs/log.hpp"
#include "mylapsx2/connection.hpp"
#include "mylapsx2/context.hpp"
#include "mylapsx2/mock.hpp"
#include "mylapsx2/outputs.hpp"
#include "mylapsx2/sdk_loader.hpp"
#include "norvoc/debug_text.hpp"
#include "norvoc/run_end.hpp"
#include "norvoc/task_set.hpp"
#include "ws/ws_server.hpp"

namespace mylapsx2 {
namespace {

constexpr const char* kRunTarget = "mylaps_x2";

// Task slots: mock mode joins all three, SDK mode only the outputs.
constexpr std::size_t kMockSlot = 0, kMockDbSlot = 1, kMockWsSlot = 2, kMockSlots = 3;
constexpr std::size_t kSdkDbSlot = 0, kSdkWsSlot = 1, kSdkSlots = 2;

}  // namespace

X2RunParts default_x2_run_parts() {
  X2RunParts parts;
  parts.report_task_panic = [](std::exception_ptr error) { common::report_panic(error); };
  parts.last_passing_number = db::db_last_passing_number;
  parts.database_task = db::database_task;
  parts.websocket_server = [](std::uint16_t port, common::Sender<p3::Passing> passings,
                              common::CancellationToken token) {
    return ws::websocket_server(port, std::move(passings), std::move(token));
  };
  parts.load_sdk = [] { return load_sdk(); };
  parts.clock = sim::system_clock_source();
  parts.stop_on_signals = true;
  return parts;
}

std::optional<std::string> run_x2(const X2Params& params, const X2RunParts& parts,
                                  norvoc::Runtime& runtime) {
  common::CancellationToken token;
  // Ctrl-C or SIGTERM end the run like a lost connection: the source stops, the outputs take
  // what the channel holds.
  std::unique_ptr<common::StopSignals> stop_signals;
  if (parts.stop_on_signals) {
    stop_signals = std::make_unique<common::StopSignals>([token](const std::string& name) {
      logs::info(kRunTarget, "Stopping on {}: finishing the passings already received", name);
      token.cancel();
    });
  }
  // The run keeps the first receiver, unread, until it returns, so a send always finds one.
  auto [sender, keep] = common::broadcast_channel<p3::Passing>(kX2ChannelCapacity);

  auto last = parts.last_passing_number(params.db_url, params.db_connection_timeout_ms,
                                        params.db_connection_pool_size_max);
  if (!last) return last.error();

  // The library is needed only here; loading it before any task starts lets a missing one
  // end the run cleanly.
  std::optional<sdk::Api> api;
  if (!params.mock_mode) {
    auto loaded = parts.load_sdk();
    if (!loaded) return loaded.error();
    api = *loaded;
  }

  auto& ioc = runtime.context();
  const bool mock = params.mock_mode;
  norvoc::TaskSet tasks(mock ? kMockSlots : kSdkSlots, parts.report_task_panic,
                        mock ? std::chrono::milliseconds(10000) : parts.sdk_end_wait);
  start_x2_outputs(tasks, mock ? kMockDbSlot : kSdkDbSlot, mock ? kMockWsSlot : kSdkWsSlot, ioc,
                   params, sender, token, parts);

  logs::info(kRunTarget, "Starting loop");
  // The library keeps the context's address: it lives on this frame, which outlasts every
  // call into the library (the library's own threads, if any, never call back).
  X2Context context(token, sender);

  if (mock) {
    logs::info(kRunTarget, "Starting mock");
    tasks.spawn(kMockSlot, ioc,
                norvoc::stopping_when_done(x2_start_mock(context, params, parts.clock, parts.mock_period),
                                   token, sender));
    auto joined = tasks.join();
    stop_signals.reset();
    if (joined.failure) {
      token.cancel();
      return joined.failure;
    }
    logs::info(kRunTarget, "All done, cancelling");
    token.cancel();
    auto errors = norvoc::join_errors(joined.results);
    if (errors.empty()) return std::nullopt;
    return errors;
  }

  context.api = &*api;
  common::TaskResult result;
  {
    norvoc::StopOnEnd stop{token, sender};
    result = run_x2_sdk(params, context);
  }
  // Give the outputs a bounded time to store and send what is queued.
  if (!tasks.join_for(parts.sdk_end_wait)) {
    logs::warn(kRunTarget, "Outputs still busy after {} ms, ending", parts.sdk_end_wait.count());
  }
  stop_signals.reset();  // from here a stop request ends the process at once
  return result;
}

int x2_main(int argc, char** argv) {
  common::ignore_broken_pipes();
  auto parsed = x2_params(argc, argv);
  if (!parsed) {
    logs::write_stderr(norvoc::error_line(parsed.error()));
    return 1;
  }
  common::install_panic_log_hook();
  std::unique_ptr<norvoc::Runtime> runtime;
  try {
    runtime = std::make_unique<norvoc::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  std::optional<std::string> error = run_x2(*parsed, default_x2_run_parts(), *runtime);
  runtime->shutdown();
  if (error) {
    logs::write_stderr(norvoc::error_line(*error));
    return 1;
  }
  return 0;
}

}  // namespace mylapsx2
