#pragma once
// The one place where the X2 converter starts its outputs: the database task and the
// WebSocket server, or a placeholder task for each that only waits for the token.

#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "mylapsx2/params.hpp"
#include "mylapsx2/run.hpp"
#include "norvoc/task_set.hpp"
#include "p3/passing.hpp"

namespace mylapsx2 {

// Spawns the database task (or placeholder "DB") into `db_slot` and the WebSocket server (or
// placeholder "WS X2") into `ws_slot`. Each output subscribes before its task starts, so it
// sees every passing sent afterwards.
void start_x2_outputs(norvoc::TaskSet& tasks, std::size_t db_slot, std::size_t ws_slot,
                      boost::asio::io_context& ioc, const X2Params& params,
                      const common::Sender<p3::Passing>& sender,
                      const common::CancellationToken& token, const X2RunParts& parts);

}  // namespace mylapsx2
