/*
 * Sends passings that arrive on a channel as UDP text datagrams. The port overload fills in the
 * broadcast address and hands over to the endpoint overload, which sets up one socket and then
 * loops: fetch a batch through OutputReceiver, turn each passing into text, send it and wait for
 * the result. The kind of answer from the receiver decides whether the loop sends, skips ahead or
 * ends.
 */
#include "ws/udp_broadcast.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/output_receiver.hpp"
#include "logs/log.hpp"
#include "port/io_error.hpp"

namespace ws {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

constexpr const char* kUdpBroadcastTarget = "ws::udp_broadcast";
using UdpNext = common::OutputReceiver<p3::Passing>::Next;

}  // namespace

asio::awaitable<common::TaskResult> udp_broadcast_loop(std::uint16_t port,
                                                       common::Receiver<p3::Passing> rx,
                                                       common::CancellationToken token) {
  co_return co_await udp_broadcast_loop(udp::endpoint(asio::ip::address_v4::broadcast(), port),
                                        std::move(rx), std::move(token));
}

asio::awaitable<common::TaskResult> udp_broadcast_loop(udp::endpoint destination,
                                                       common::Receiver<p3::Passing> rx,
                                                       common::CancellationToken token) {
  logs::debug(kUdpBroadcastTarget, "Starting UDP loop");
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  udp::socket socket(executor);
  socket.open(udp::v4(), ec);
  // The bind is tried only after a successful open, so ec still holds the first failure when its
  // text is returned. Port 0 lets the system pick a free local port.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return port::io_display_text(ec);
  // Without this option the system refuses sends to a broadcast address.
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return port::io_display_text(ec);
  logs::debug(kUdpBroadcastTarget, "UDP connected");

  // After the cancellation the passings that still arrive go out too, until the channel
  // closes (see common/output_receiver.hpp).
  common::OutputReceiver<p3::Passing> in(std::move(rx), std::move(token));
  std::vector<p3::Passing> batch;
  for (;;) {
    batch.clear();
    switch (co_await in.next(batch, 256)) {
      case UdpNext::Values:
        break;
      case UdpNext::Gap:
        // A live output: what it could not keep up with is skipped, the rest still goes out.
        logs::warn(kUdpBroadcastTarget, "UDP broadcast fell behind, {} passings skipped", in.missed());
        continue;
      case UdpNext::Closed:
        // A closed channel is the normal end once stopping; before that it ends the task with an
        // error text.
        if (in.stopping()) co_return std::nullopt;
        co_return std::string("channel closed");
      case UdpNext::StopLimit:
      case UdpNext::Wake:
        co_return std::nullopt;
    }
    for (const auto& passing : batch) {
      const std::string text = udp_passing_text(passing).value_or("passing error");
      logs::debug(kUdpBroadcastTarget, "Sending to UDP: {}", text);
      // The buffer only refers to text, which stays alive until this wait is over. A failure lands
      // in ec instead of being thrown, so one failed send doesn't end the loop.
      const std::size_t sent = co_await socket.async_send_to(
          asio::buffer(text), destination, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || sent == 0) logs::warn(kUdpBroadcastTarget, "Can't send data to UDP socket");
    }
  }
}

}  // namespace ws
