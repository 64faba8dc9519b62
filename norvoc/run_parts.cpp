// The one place where run_converter meets the real functions of the other modules.
// A part that does not exist yet ends the run (or its task) with a clear error, never with
// a pretended success.
#include "norvoc/run.hpp"

#include "db/db_task.hpp"
#include "db/store.hpp"
#include "logs/log.hpp"
#include "ws/rr_file.hpp"

namespace norvoc {

namespace {

boost::asio::awaitable<common::TaskResult> not_supported_task(std::string what) {
  co_return what + " is not supported yet";
}

}  // namespace

RunParts default_run_parts() {
  RunParts parts;
  parts.install_crash_hook = [] {};
  parts.parse_params = [](common::DecoderKind, int, char**) -> common::Result<Params> {
    return common::make_error("the command line of this converter is not supported yet");
  };
  parts.install_panic_log_hook = [] {};
  parts.report_task_panic = [](const std::string& message) {
    logs::error("panic", "task panicked: {}", message);
  };
  parts.last_passing_number = db::db_last_passing_number;
  parts.database_task = db::database_task;
  parts.websocket_server = [](std::uint16_t, common::Sender<p3::Passing>,
                              common::CancellationToken) {
    return not_supported_task("the WebSocket output");
  };
  parts.udp_broadcast = [](std::uint16_t, common::Receiver<p3::Passing>,
                           common::CancellationToken) {
    return not_supported_task("the UDP broadcast output");
  };
  parts.append_rr_file = ws::append_rr_file;
  parts.initial_messages = [](common::DecoderKind, const Params&, std::optional<std::uint64_t>) {
    return InitialMessages{};
  };
  parts.decoder_task = [](common::DecoderKind, Params, InitialMessages,
                          common::Sender<p3::Passing>, common::Sender<common::DecoderRequest>,
                          common::CancellationToken token) {
    token.cancel();
    return not_supported_task("the decoder connection");
  };
  return parts;
}

}  // namespace norvoc
