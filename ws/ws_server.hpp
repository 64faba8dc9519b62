#pragma once
// The WebSocket output: a server on all IPv4 interfaces that sends every passing of the
// passing channel to every connected client as one compact JSON text message. It reads
// nothing from its clients. Beast stays inside ws_server.cpp.
//
// Each passing's JSON text and frame are made once, by the server, and shared by every
// client, so the cost of a passing hardly grows with the number of clients. A client gets
// the frames waiting for it copied into few contiguous writes (up to 256 KiB each), with
// Nagle's algorithm off: a passing that finds the client's socket idle goes out at once, a
// burst goes out in whole segments. The frame maker and every client run on strands of their
// own on the caller's execution context, whatever strand the task itself is started on.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/output_receiver.hpp"
#include "common/task.hpp"
#include "p3/passing.hpp"

namespace ws {

struct WebSocketServerOptions {
  // A client that has not finished its opening handshake by then is dropped.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // After the token is cancelled, how long a client may take to get the passings that were
  // queued for it and that still arrive until the channel closes, then "Disconnected",
  // before its connection is closed regardless.
  std::chrono::milliseconds stop_limit = common::kStopLimit;
  // How often a client's backlog is looked at: a client more than the channel's capacity
  // behind is closed.
  std::chrono::milliseconds backlog_check{100};
  // Called once with the bound port (useful when `port` is 0).
  std::function<void(std::uint16_t)> on_listening;
  // Called (on a worker) each time a client has subscribed, after its handshake: it gets
  // the passings sent from then on.
  std::function<void()> on_client_subscribed;
};

// Listens on 0.0.0.0:`port` and serves clients until the token is cancelled. Every client
// subscribes after its handshake and gets the passings sent from then on, in channel order.
// A client that falls more than the channel's capacity behind (it stopped reading, or reads
// too slowly) is closed alone, with a warning naming it; the others go on.
// `passings` is used only to subscribe; nothing is sent on it.
//
// Stopping: at the cancellation the server stops accepting (a handshake under way is
// dropped); each client goes on getting its passings until the passing channel closes (the
// run closes it once the decoder task has ended), then gets "Disconnected" and its
// connection is closed. A client not done `stop_limit` after the cancellation is closed
// as it stands. The task ends once every client is done.
//
// Ends with success when the token is cancelled. Throws common::Panic
// "WebSocket server port bind error: <error>" when the port can't be bound; the run
// treats that as the failure of this task. Client connections run as tasks of their own on
// the same executor; a failed handshake ends only that connection (one error record under
// target "panic").
boost::asio::awaitable<common::TaskResult> websocket_server(std::uint16_t port,
                                                            common::Sender<p3::Passing> passings,
                                                            common::CancellationToken token);

boost::asio::awaitable<common::TaskResult> websocket_server(std::uint16_t port,
                                                            common::Sender<p3::Passing> passings,
                                                            common::CancellationToken token,
                                                            WebSocketServerOptions options);

}  // namespace ws
