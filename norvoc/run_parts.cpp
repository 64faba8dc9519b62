// The one place where run_converter meets the real functions of the other modules.
#include "norvoc/run.hpp"

#include "db/db_task.hpp"
#include "db/store.hpp"
#include "common/panic.hpp"
#include "norvoc/decoder_task.hpp"
#include "norvoc/params_parse.hpp"
#include "norvoc/time_sync.hpp"
#include "ws/rr_file.hpp"
#include "ws/udp_broadcast.hpp"
#include "ws/ws_server.hpp"

namespace norvoc {

namespace {

// The name handed to the crash hook. rr and rrusbbox share one, so the hook can't tell these two
// apart. The switch has no default label: a kind without a case of its own falls through to the
// plain "norvoc" below.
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

// Fills in the callable members and the signal switch. channel_capacity and end_pause are not
// touched, so they keep the values RunParts gives them: 64000 and 100 ms.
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
  parts.websocket_server = [](std::uint16_t port, common::Sender<p3::Passing> passings,
                              common::CancellationToken token) {
    return ws::websocket_server(port, std::move(passings), std::move(token));
  };
  parts.udp_broadcast = [](std::uint16_t port, common::Receiver<p3::Passing> rx,
                           common::CancellationToken token) {
    return ws::udp_broadcast_loop(port, std::move(rx), std::move(token));
  };
  parts.rr_file = ws::RrFileAccess{};
  parts.initial_messages = [](common::DecoderKind kind, const Params& p,
                              std::optional<std::uint64_t> last) {
    // Only these fields of the parameters shape the first commands. With autoconnect,
    // run_converter has already put the found address into interface_name by the time it calls
    // this.
    return initial_decoder_commands(kind, p.time_sync, p.time_sync_utc, p.interface_name,
                                    p.query_db_on_startup, p.request_passings, last);
  };
  parts.decoder_task = decoder_task;
  // RunParts starts with false, so a run with parts built by hand installs no stop signals unless
  // it asks for them.
  parts.stop_on_signals = true;
  return parts;
}

}  // namespace norvoc
