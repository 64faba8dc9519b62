#include "norvoc/run.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <exception>
#include <thread>
#include <utility>

#include "common/stop_signals.hpp"
#include "logs/log.hpp"
#include "norvoc/debug_text.hpp"
#include "norvoc/output_loops.hpp"
#include "norvoc/run_end.hpp"
#include "norvoc/runtime.hpp"
#include "norvoc/task_set.hpp"

namespace norvoc {

namespace {

constexpr const char* kRunTarget = "norvoc";

}  // namespace

std::optional<std::string> run_converter(common::DecoderKind kind, const AddressProvider& provider,
                                         int argc, char** argv, const RunParts& parts,
                                         Runtime& runtime) {
  if (parts.install_crash_hook) parts.install_crash_hook(kind);

  auto parsed = parts.parse_params(kind, argc, argv);
  if (!parsed) return parsed.error();
  Params params = std::move(parsed.value());

  if (parts.install_panic_log_hook) parts.install_panic_log_hook();

  if (params.autoconnect) {
    std::optional<std::string> address;
    try {
      address = provider ? provider() : std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    if (!address) {
      logs::info(kRunTarget, "No decoder found");
      return std::nullopt;
    }
    logs::info(kRunTarget, "Connecting to {}...", *address);
    params.interface_name = *address;
  }

  common::CancellationToken token;

  // Ctrl-C or SIGTERM stop the run like the end of the decoder task: the decoder stops
  // reading, the outputs take what the channel holds, the database task stores what it can.
  std::atomic<bool> stopped{false};
  std::unique_ptr<common::StopSignals> stop_signals;
  if (parts.stop_on_signals) {
    stop_signals = std::make_unique<common::StopSignals>([&stopped, token](const std::string& name) {
      stopped = true;
      logs::info(kRunTarget, "Stopping on {}: finishing the passings already received", name);
      token.cancel();
    });
  }

  // The run keeps the first receiver of each channel, unread, until it returns, so a send
  // never fails for want of receivers even after every output has ended. It also keeps a
  // sender of the passing channel: the channel must not close under the outputs when the
  // decoder task (or any other sender) ends first, or a normal end would be reported as
  // "channel closed" by the loops that happen to look before the token is cancelled.
  auto [passings_tx, passings_keep] = common::broadcast_channel<p3::Passing>(parts.channel_capacity);
  auto [requests_tx, requests_keep] =
      common::broadcast_channel<common::DecoderRequest>(parts.channel_capacity);
  const common::Sender<p3::Passing> passings_open = passings_tx;

  auto last = parts.last_passing_number(params.db_url, params.db_connection_timeout_ms,
                                        params.db_connection_pool_size_max);
  if (!last) return last.error();
  const std::optional<std::uint64_t> last_number = last.value();
  if (last_number) logs::info(kRunTarget, "Requesting passing from decoder from `{}`", *last_number);
  if (params.query_db_on_startup && !params.db_url) {
    logs::warn(kRunTarget, "No last passing query without database");
  }

  TaskSet tasks(kSlotCount, parts.report_task_panic);
  auto& ioc = runtime.context();

  // Every output subscribes its receiver here, before its task is spawned, so none misses a
  // passing sent right after start-up. The database, the RaceResult file and the log must
  // lose nothing: their receivers are durable, so the decoder is held back rather than
  // overtake them. The live outputs (WebSocket clients, UDP) never hold it back.
  if (params.db_url) {
    tasks.spawn_blocking(kDbSlot, "norvoc-db", [db = parts.database_task, url = *params.db_url,
                                   timeout = params.db_connection_timeout_ms,
                                   pool = params.db_connection_pool_size_max,
                                   rx = std::make_shared<common::Receiver<p3::Passing>>(
                                       passings_tx.subscribe_durable()),
                                   token]() { return db(url, timeout, pool, std::move(*rx), token); });
  } else {
    tasks.spawn(kDbSlot, ioc, inactivated_task("DB", token));
  }

  if (params.websocket) {
    tasks.spawn(kWsSlot, ioc, parts.websocket_server(params.websocket->port, passings_tx, token));
  } else {
    tasks.spawn(kWsSlot, ioc, inactivated_task("WS", token));
  }

  if (params.udp_broadcast) {
    tasks.spawn(kUdpSlot, ioc,
                parts.udp_broadcast(params.udp_broadcast->port, passings_tx.subscribe(), token));
  } else {
    tasks.spawn(kUdpSlot, ioc, inactivated_task("UDP", token));
  }

  if (params.rr_file) {
    tasks.spawn(kRrFileSlot, ioc,
                rr_file_loop(*params.rr_file, token, passings_tx.subscribe_durable(),
                             parts.rr_file));
  } else {
    tasks.spawn(kRrFileSlot, ioc, inactivated_task("RR_file", token));
  }

  tasks.spawn(kLoggingSlot, ioc, logging_loop(token, passings_tx.subscribe_durable()));

  auto initial = parts.initial_messages(kind, params, last_number);
  tasks.spawn(kDecoderSlot, ioc,
              stopping_when_done(parts.decoder_task(kind, params, std::move(initial),
                                                    std::move(passings_tx),
                                                    std::move(requests_tx), token),
                                 token, passings_open));

  auto joined = tasks.join();
  stop_signals.reset();  // from here a stop request ends the process at once
  if (joined.failure) {
    logs::warn(kRunTarget, "Cancelled with error {}", *joined.failure);
    token.cancel();
    return joined.failure;
  }
  logs::debug(kRunTarget, "All done, cancelling");
  token.cancel();
  std::this_thread::sleep_for(parts.end_pause);
  auto errors = join_errors(joined.results);
  if (stopped) logs::info(kRunTarget, "Stopped");
  if (errors.empty()) return std::nullopt;
  return errors;
}

int converter_main(common::DecoderKind kind, AddressProvider provider, int argc, char** argv,
                   const RunParts& parts) {
  common::ignore_broken_pipes();
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  std::optional<std::string> error;
  {
    error = run_converter(kind, provider, argc, argv, parts, *runtime);
  }
  runtime->shutdown();
  if (error) {
    logs::write_stderr(error_line(*error));
    return 1;
  }
  return 0;
}

int converter_main(common::DecoderKind kind, AddressProvider provider, int argc, char** argv) {
  return converter_main(kind, std::move(provider), argc, argv, default_run_parts());
}

}  // namespace norvoc
