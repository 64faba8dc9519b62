#pragma once
// The spine of every decoder converter: converter_main builds the runtime and runs
// run_converter, which reads the command line, finds the decoder when asked to, makes the
// run's token and channels, starts the outputs, the logging task and the decoder task, waits
// for the six of them and turns their results into the run's result.
//
// What run_converter calls of the other modules is gathered in RunParts, so that tests can
// hand in fakes; default_run_parts() wires in the real functions (run_parts.cpp).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/decoder_kind.hpp"
#include "common/decoder_request.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "norvoc/params.hpp"
#include "p3/passing.hpp"
#include "ws/rr_file_queue.hpp"

namespace norvoc {

class Runtime;

// The decoder's address when `autoconnect` is set: called at most once per run, on the main
// thread, before any task exists; it may block. nullopt: there is no decoder. An exception
// ends the run with its message as the error.
using AddressProvider = std::function<std::optional<std::string>()>;

// Capacity of the passing and decoder-request channels of a run.
inline constexpr std::size_t kChannelCapacity = 64000;

// Join order of the six tasks of a run.
enum TaskSlot : std::size_t { kDbSlot, kLoggingSlot, kWsSlot, kUdpSlot, kDecoderSlot, kRrFileSlot, kSlotCount };

using InitialMessages = std::vector<std::vector<std::uint8_t>>;

// The output parts that every converter (the decoder converters and X2) hands to its run.
using LastPassingNumberFn = std::function<common::Result<std::optional<std::uint64_t>>(
    const std::optional<std::string>& url, std::uint32_t timeout_ms, std::uint8_t pool_max)>;
using DatabaseTaskFn = std::function<common::TaskResult(
    std::string url, std::uint32_t timeout_ms, std::uint8_t pool_max,
    common::Receiver<p3::Passing> rx, common::CancellationToken token)>;
using WebSocketServerFn = std::function<boost::asio::awaitable<common::TaskResult>(
    std::uint16_t port, common::Sender<p3::Passing> passings, common::CancellationToken token)>;

struct RunParts {
  std::function<void(common::DecoderKind kind)> install_crash_hook;
  // Reads the command line; ends the process itself for usage errors, help and version.
  std::function<common::Result<Params>(common::DecoderKind kind, int argc, char** argv)>
      parse_params;
  std::function<void()> install_panic_log_hook;
  // Called when a task throws, on its thread, with what it threw.
  std::function<void(std::exception_ptr error)> report_task_panic;

  // Start-up store query: the last stored passing number; nullopt without a URL.
  LastPassingNumberFn last_passing_number;
  // Blocking; runs on a thread of its own. Cancels the token when its loop ends.
  DatabaseTaskFn database_task;
  WebSocketServerFn websocket_server;
  std::function<boost::asio::awaitable<common::TaskResult>(
      std::uint16_t port, common::Receiver<p3::Passing> rx, common::CancellationToken token)>
      udp_broadcast;
  // The RaceResult file (ws::append_rr_text and ws::cut_rr_tail).
  ws::RrFileAccess rr_file;

  std::function<InitialMessages(common::DecoderKind kind, const Params& params,
                                std::optional<std::uint64_t> last_passing_number)>
      initial_messages;
  // Cancels the token when it ends (the run makes sure of it as well).
  std::function<boost::asio::awaitable<common::TaskResult>(
      common::DecoderKind kind, Params params, InitialMessages initial_messages,
      common::Sender<p3::Passing> passings, common::Sender<common::DecoderRequest> requests,
      common::CancellationToken token)>
      decoder_task;

  // Ctrl-C / SIGTERM stop the run (see common/stop_signals.hpp); the real parts set it.
  bool stop_on_signals = false;

  std::size_t channel_capacity = kChannelCapacity;
  // Pause between the end of all tasks and the return of the run.
  std::chrono::milliseconds end_pause{100};
};

// The real parts (see run_parts.cpp).
RunParts default_run_parts();

// Runs one converter on `runtime` from the calling thread, which is blocked until the run
// ends. nullopt: success; else the run's error text.
std::optional<std::string> run_converter(common::DecoderKind kind, const AddressProvider& provider,
                                         int argc, char** argv, const RunParts& parts,
                                         Runtime& runtime);

// The process entry of a converter: builds the runtime, runs the converter, shuts the
// runtime down, writes `Error: "<text>"` on standard error for an error and gives the exit
// code (0 success, 1 error).
int converter_main(common::DecoderKind kind, AddressProvider provider, int argc, char** argv);
int converter_main(common::DecoderKind kind, AddressProvider provider, int argc, char** argv,
                   const RunParts& parts);

}  // namespace norvoc
