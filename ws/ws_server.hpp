#pragma once
// The WebSocket output: a server on all IPv4 interfaces that sends every passing of the
// passing channel to every connected client as one compact JSON text message. It reads
// nothing from its clients. Beast stays inside ws_server.cpp.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "p3/passing.hpp"

namespace ws {

struct WebSocketServerOptions {
  // A client that has not finished its opening handshake by then is dropped.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // After the token is cancelled, how long a client may take to accept the message being
  // written and "Disconnected" before its connection is closed regardless.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(5)};
  // How often a client's backlog is looked at: a client more than the channel's capacity
  // behind is closed.
  std::chrono::milliseconds backlog_check{100};
  // Called once with the bound port (useful when `port` is 0).
  std::function<void(std::uint16_t)> on_listening;
};

// Listens on 0.0.0.0:`port` and serves clients until the token is cancelled; then each
// client gets "Disconnected" and its connection is closed. Every client subscribes its own
// receiver after its handshake and gets the passings sent from then on, in channel order.
// A client that falls more than the channel's capacity behind (it stopped reading, or reads
// too slowly) is closed alone, with a warning naming it; the others go on.
// `passings` is used only to subscribe; nothing is sent on it.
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
