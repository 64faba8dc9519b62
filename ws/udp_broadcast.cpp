#include "ws/udp_broadcast.hpp"

#include <chrono>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logs/log.hpp"
#include "port/io_error.hpp"

namespace ws {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

constexpr const char* kTarget = "ws::udp_broadcast";
constexpr std::chrono::milliseconds kIdlePause{100};

std::string display(const error_code& ec) { return port::io_display_text(ec); }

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
  logs::debug(kTarget, "Starting UDP loop");
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  udp::socket socket(executor);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return display(ec);
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return display(ec);
  logs::debug(kTarget, "UDP connected");

  asio::steady_timer pause(executor);
  for (;;) {
    if (token.is_cancelled()) co_return std::nullopt;
    common::RecvResult<p3::Passing> got = rx.try_recv();
    if (!got) {
      if (got.error.kind == common::RecvError::Kind::Lagged) {
        // A live output: what it could not keep up with is skipped, the rest still goes out.
        logs::warn(kTarget, "UDP broadcast fell behind, {} passings skipped", got.error.missed);
        continue;
      }
      pause.expires_after(kIdlePause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (got.error.kind == common::RecvError::Kind::Empty) continue;
      co_return got.error.text();
    }
    const std::string text = udp_passing_text(*got.value).value_or("passing error");
    logs::debug(kTarget, "Sending to UDP: {}", text);
    const std::size_t sent = co_await socket.async_send_to(
        asio::buffer(text), destination, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || sent == 0) logs::warn(kTarget, "Can't send data to UDP socket");
  }
}

}  // namespace ws
