#pragma once
// The UDP broadcast output: one short text datagram per passing to 255.255.255.255 at a
// configured port, so any program on the local network can follow the passings.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "p3/passing.hpp"
#include "ws/udp_text.hpp"

namespace ws {

// Sends, for every passing of `rx`, udp_passing_text (or "passing error" when the passing
// has no time or no code) as one datagram to 255.255.255.255:`port`, from a socket bound to
// 0.0.0.0:0 with broadcasting allowed. Ends with success after the token is cancelled, once
// it has sent what still arrives until the channel closes (at most common::kStopLimit);
// with the system's error text when the socket can't be set up; with "channel closed" when
// the channel closes while the token is not cancelled. When it falls
// behind it skips what it missed with one warning and goes on. Never cancels the token. A
// failed send is logged and the passing dropped.
boost::asio::awaitable<common::TaskResult> udp_broadcast_loop(std::uint16_t port,
                                                              common::Receiver<p3::Passing> rx,
                                                              common::CancellationToken token);

// The same loop sending to any destination (tests use a loopback address).
boost::asio::awaitable<common::TaskResult> udp_broadcast_loop(
    boost::asio::ip::udp::endpoint destination, common::Receiver<p3::Passing> rx,
    common::CancellationToken token);

}  // namespace ws
