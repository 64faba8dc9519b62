#pragma once
// The ProChip decoder server: ProChip decoders connect to the converter, send their messages
// as lines, and get their acknowledgements back on the same connection.
//
// Ownership and lifetime: one coroutine per connection owns its socket and runs a reader and
// a writer side by side on the connection's strand. The reader cuts the stream into lines
// (a line cut across reads is completed by the next read), decodes them, sends the passings
// on the passing channel (waiting while a durable receiver is a full capacity behind) and
// then queues the acknowledgements; the writer writes them in order. The queue is bounded:
// a decoder that stops reading its acknowledgements is no longer read either. End of stream,
// a read error or a write error closes the connection and ends both; a decoder that comes
// back is a new connection with a clean line state.
// The server runs until the token is cancelled (success) or until a passing can't be handed
// on because the passing channel has no receiver left (its error text). Binding failures end
// it at once with their error text.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "norvoc/params.hpp"
#include "p3/passing.hpp"

namespace norvoc::prochip {

struct ProchipServerOptions {
  // Called once the listener is bound, with its port (for tests that listen on port 0).
  std::function<void(std::uint16_t)> on_listening;
};

// Listens on "<interface_name>:<decoder_port>" and serves every decoder that connects, with
// protocol V1 when params.prochip_use_v1 is set, V2 otherwise. Runs on strands of its own
// taken from the caller's executor.
boost::asio::awaitable<common::TaskResult> prochip_tcp_server(norvoc::Params params,
                                                              common::Sender<p3::Passing> passings,
                                                              common::CancellationToken token,
                                                              ProchipServerOptions options = {});

// The ProChip decoder loop of the decoder task: the server raced against the token, with the
// decoder task's log records. Returns the server's error text, or nothing when the token ended it.
boost::asio::awaitable<common::TaskResult> prochip_decoder_loop(norvoc::Params params,
                                                                common::Sender<p3::Passing> passings,
                                                                common::CancellationToken token);

// "192.168.1.7:40112" or "[::1]:40112".
std::string peer_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace norvoc::prochip
