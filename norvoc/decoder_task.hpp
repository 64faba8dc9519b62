#pragma once
// The decoder task: the one task of a converter run that talks to the decoder.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/decoder_kind.hpp"
#include "common/decoder_request.hpp"
#include "common/task.hpp"
#include "norvoc/params.hpp"
#include "p3/passing.hpp"

namespace norvoc {

// Runs the decoder loop that the kind and `params.interface_name` select (a TCP or serial P3
// decoder for amb; the dialects for prochip, rr and vostok) and returns its result. Whatever the
// result, also when the loop throws, the token is cancelled before the task ends, so the end of
// the decoder task ends the run. The loop runs on a strand of its own taken from the caller's
// executor, so the task may be spawned on a multi-threaded pool.
boost::asio::awaitable<common::TaskResult> decoder_task(common::DecoderKind kind, norvoc::Params params,
                                                        std::vector<std::vector<std::uint8_t>> initial_messages,
                                                        common::Sender<p3::Passing> passings,
                                                        common::Sender<common::DecoderRequest> requests,
                                                        common::CancellationToken token);

}  // namespace norvoc
