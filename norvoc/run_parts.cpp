// The one place where run_converter meets the real functions of the other modules.
// A part that does not exist yet ends the run (or its task) with a clear error, never with
// a pretended success.
#include "norvoc/run.hpp"

#include "db/db_task.hpp"
#include "db/store.hpp"
#include "common/panic.hpp"
#include "norvoc/decoder_task.hpp"
#include "norvoc/params_parse.hpp"
#include "norvoc/time_sync.hpp"
#include "ws/rr_file.hpp"

namespace norvoc {

namespace {

boost::asio::awaitable<common::TaskResult> not_supported_task(std::string what) {
  co_return what + " is not supported yet";
}

std::string program_name(common::DecoderKind kind) {
  switch (kind) {
    case common::DecoderKind::amb: return "norvoc_amb";
    case common::DecoderKind::prochip: return "norvoc_prochip";
    case common::DecoderKind::vostok: return "norvoc_vostok";
    case common::DecoderKind::rr:
    case common::DecoderKind::rrusbbox: return "norvoc_rr";
    case common::DecoderKind::x2: return "norvoc_x2";
  }
  return "norvoc";
}

}  // namespace

RunParts default_run_parts() {
  RunParts parts;
  parts.install_crash_hook = [](common::DecoderKind kind) {
    common::install_crash_report_hook(program_name(kind));
  };
  parts.parse_params = [](common::DecoderKind kind, int argc, char** argv) {
    return parse_params(kind, argc, argv);
  };
  parts.install_panic_log_hook = common::install_panic_log_hook;
  parts.report_task_panic = [](std::exception_ptr error) { common::report_panic(error); };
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
  parts.initial_messages = [](common::DecoderKind kind, const Params& p,
                              std::optional<std::uint64_t> last) {
    return initial_decoder_commands(kind, p.time_sync, p.time_sync_utc, p.interface_name,
                                    p.query_db_on_startup, p.request_passings, last);
  };
  parts.decoder_task = decoder_task;
  return parts;
}

}  // namespace norvoc
