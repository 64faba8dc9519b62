#include "ws/ws_server.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/panic.hpp"
#include "logs/log.hpp"
#include "port/io_error.hpp"
#include "ws/ws_frame.hpp"

namespace ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

using WsStream = websocket::stream<beast::tcp_stream>;
using Passings = common::Sender<p3::Passing>;

constexpr const char* kTarget = "ws";

std::string display(const error_code& ec) { return port::io_display_text(ec); }
std::string detailed(const error_code& ec) { return port::io_detailed_text(ec); }

// Writes the bytes of whole frames; the outcome comes back as a code, never as an exception.
asio::awaitable<error_code> write_frames(tcp::socket& socket, const std::string& frames) {
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(frames), asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

asio::awaitable<error_code> write_text(tcp::socket& socket, std::string_view text) {
  std::string frame;
  append_text_frame(frame, text);
  co_return co_await write_frames(socket, frame);
}

// Bounds a client's wind-down: once the token is cancelled the client has `grace` to take
// the messages being written and "Disconnected"; then its socket is closed, which ends any
// write still waiting for it.
asio::awaitable<void> close_after_grace(tcp::socket& socket, common::CancellationToken token,
                                        std::chrono::milliseconds grace) {
  co_await token.cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(grace);
  co_await timer.async_wait(use_awaitable);
  error_code ignored;
  socket.close(ignored);
}

enum class ClientEnd { Cancelled, ReceiveError, SendFailed, FellBehind };

// Runs beside a client's sending loop for the client's whole life and looks how far its
// receiver has fallen behind. Once the channel has overwritten passings the client had not
// taken, it can't catch up any more; this also catches a client whose write is stuck because
// it stopped reading.
asio::awaitable<void> watch_backlog(const common::Receiver<p3::Passing>& rx,
                                    std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(use_awaitable);
    if (rx.backlog() > rx.capacity()) co_return;
  }
}

void warn_fell_behind(const std::string& peer, const std::string& why) {
  logs::warn(kTarget, "Websocket client {} fell behind ({}), closing it", peer, why);
}

constexpr std::size_t kMaxBatch = 1024;  // passings in one socket write, at most

// Sends every passing of the receiver to the client, one text message each (all that wait
// go out in one write), until the receiver fails, a send fails or the token is cancelled. A
// write already started is finished: cancellation is only looked at between writes.
asio::awaitable<ClientEnd> send_passings(tcp::socket& socket, common::Receiver<p3::Passing>& rx,
                                         const common::CancellationToken& token,
                                         const std::string& peer) {
  std::vector<p3::Passing> batch;
  std::string frames;
  for (;;) {
    if (token.is_cancelled()) co_return ClientEnd::Cancelled;
    common::RecvResult<p3::Passing> got = rx.try_recv();
    if (!got && got.error.kind == common::RecvError::Kind::Empty) {
      auto woke = co_await (rx.recv() || token.cancelled());
      if (woke.index() == 1) co_return ClientEnd::Cancelled;
      got = std::move(std::get<0>(woke));
    }
    if (!got) {
      if (got.error.kind == common::RecvError::Kind::Lagged) {
        warn_fell_behind(peer, got.error.text());
        co_return ClientEnd::FellBehind;
      }
      logs::warn(kTarget, "Websocket error1 {}", got.error.text());
      co_return ClientEnd::ReceiveError;
    }
    batch.clear();
    batch.push_back(std::move(*got.value));
    rx.take_ready(batch, kMaxBatch - 1);
    frames.clear();
    for (const auto& p : batch) append_text_frame(frames, p3::passing_to_json_text(p));
    if (const error_code ec = co_await write_frames(socket, frames)) {
      logs::warn(kTarget, "Websocket disconnected");
      co_return ClientEnd::SendFailed;
    }
  }
}

// One client after its handshake: its own receiver (a bounded queue of its own: a client
// that falls behind never holds up the others), the sending loop, "Disconnected" at
// cancellation.
asio::awaitable<void> serve_client(tcp::socket& socket, Passings passings,
                                   common::CancellationToken token, std::string peer,
                                   std::chrono::milliseconds backlog_check) {
  common::Receiver<p3::Passing> rx = passings.subscribe();
  auto ended = co_await (send_passings(socket, rx, token, peer) || watch_backlog(rx, backlog_check));
  if (ended.index() == 1) {
    warn_fell_behind(peer, fmt::format("more than {} passings waiting", rx.capacity()));
    logs::debug(kTarget, "WS clinet Close");
    co_return;
  }
  if (std::get<0>(ended) == ClientEnd::Cancelled) {
    (void)co_await write_text(socket, "Disconnected");
    logs::debug(kTarget, "WS client cancelling");
  } else {
    logs::debug(kTarget, "WS clinet Close");
  }
}

// One accepted connection, from handshake to close. Owns the socket. A failure before the
// handshake is done ends only this connection; it is reported like any task that nobody
// waits for (one error record under target "panic").
asio::awaitable<void> connection(tcp::socket socket, Passings passings,
                                 common::CancellationToken token,
                                 std::shared_ptr<const WebSocketServerOptions> options) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    common::panic("connected streams should have a peer address: " + detailed(ec));
  }
  const std::string peer_text = fmt::format("{}:{}", peer.address().to_string(), peer.port());
  logs::debug(kTarget, "Peer address: {}", peer_text);

  WsStream ws(std::move(socket));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options->handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  co_await ws.async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) {
    common::panic("Error during the websocket handshake occurred: " + ec.message());
  }
  logs::debug(kTarget, "New WebSocket connection: {}", peer_text);

  // From here the server writes its frames to the socket itself (see ws_frame.hpp) and
  // reads nothing.
  auto& sock = beast::get_lowest_layer(ws).socket();
  co_await (serve_client(sock, std::move(passings), token, peer_text, options->backlog_check) ||
            close_after_grace(sock, token, options->shutdown_grace));
  logs::debug(kTarget, "WS handler closed");

  // No close frame: the data already written goes out, then the connection is closed.
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

bool accept_error_is_final(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// `io` is the caller's executor: each connection gets a strand of its own on it.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor io,
                                  Passings passings, common::CancellationToken token,
                                  std::shared_ptr<const WebSocketServerOptions> options) {
  logs::debug(kTarget, "Waiting for connections {}", fmt::format("TcpListener {{ addr: {}:{} }}",
                                                                  acceptor.local_endpoint().address().to_string(),
                                                                  acceptor.local_endpoint().port()));
  for (;;) {
    error_code ec;
    // Each connection gets a strand of its own, so its socket, its timers and its
    // coroutine never run on two threads at once.
    auto accepted = co_await acceptor.async_accept(asio::make_strand(io),
                                                   asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (accept_error_is_final(ec)) co_return;
      // Out of file descriptors, a connection aborted while queued and the like pass:
      // clients already connected go on, new ones are accepted again shortly.
      logs::warn(kTarget, "Websocket accept error: {}", display(ec));
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    tcp::socket socket(std::move(accepted));
    auto socket_executor = socket.get_executor();
    asio::co_spawn(socket_executor, connection(std::move(socket), passings, token, options),
                   [](std::exception_ptr e) {
                     if (e) common::report_panic(e);
                   });
  }
}

tcp::acceptor bind_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
  // Lets a restarted converter take its port back at once; on Windows this option would let
  // two servers share the port, so it stays off there.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) common::panic("WebSocket server port bind error: " + detailed(ec));
  return acceptor;
}

asio::awaitable<common::TaskResult> run_server(std::uint16_t port, asio::any_io_executor io,
                                               Passings passings, common::CancellationToken token,
                                               WebSocketServerOptions options) {
  tcp::acceptor acceptor = bind_listener(co_await asio::this_coro::executor, port);
  const std::uint16_t bound = acceptor.local_endpoint().port();
  logs::debug(kTarget, "Websocket server open on ws://localhost:{}", bound);
  if (options.on_listening) options.on_listening(bound);

  auto shared = std::make_shared<const WebSocketServerOptions>(std::move(options));
  auto ended = co_await (accept_loop(acceptor, io, std::move(passings), token, shared) ||
                         token.cancelled());
  if (ended.index() == 0) {
    logs::debug(kTarget, "WS Close");
  } else {
    logs::debug(kTarget, "WS cancelling");
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<common::TaskResult> websocket_server(std::uint16_t port, Passings passings,
                                                     common::CancellationToken token,
                                                     WebSocketServerOptions options) {
  // The server's own pieces (listener, accept loop, the race against the token) share one
  // strand, whatever executor the caller runs this on.
  asio::any_io_executor io = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(io),
      run_server(port, io, std::move(passings), std::move(token), std::move(options)),
      use_awaitable);
}

asio::awaitable<common::TaskResult> websocket_server(std::uint16_t port, Passings passings,
                                                     common::CancellationToken token) {
  co_return co_await websocket_server(port, std::move(passings), std::move(token),
                                      WebSocketServerOptions{});
}

}  // namespace ws
