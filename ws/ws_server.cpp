#include "ws/ws_server.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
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

constexpr const char* kWsServerTarget = "ws";

std::string display(const error_code& ec) { return port::io_display_text(ec); }
std::string detailed(const error_code& ec) { return port::io_detailed_text(ec); }

// One passing's frame, made once and shared by every client.
using Frame = std::shared_ptr<const std::string>;
using FrameInput = common::OutputReceiver<Frame>;
using Next = FrameInput::Next;

Frame text_frame(std::string_view text) {
  auto frame = std::make_shared<std::string>();
  append_text_frame(*frame, text);
  return frame;
}

// Writes the bytes of whole frames; the outcome comes back as a code, never as an exception.
template <class Buffers>
asio::awaitable<error_code> write_frames(tcp::socket& socket, const Buffers& frames) {
  error_code ec;
  co_await asio::async_write(socket, frames, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

asio::awaitable<error_code> write_text(tcp::socket& socket, std::string_view text) {
  const Frame frame = text_frame(text);
  co_return co_await write_frames(socket, asio::buffer(*frame));
}

// The server's one reader of the passing channel: makes each passing's frame and hands it
// to the clients on the frame channel (nothing is made while no client is connected). Like
// the clients it goes on after the cancellation until the passing channel closes (or the
// stop limit), then closes the frame channel, which tells each client that it has had
// everything.
asio::awaitable<void> make_frames(common::OutputReceiver<p3::Passing> passings,
                                  common::Sender<Frame> frames) {
  using PassingNext = common::OutputReceiver<p3::Passing>::Next;
  std::vector<p3::Passing> batch;
  std::vector<Frame> made;
  for (;;) {
    batch.clear();
    const auto next = co_await passings.next(batch, 1024);
    if (next == PassingNext::Values) {
      if (frames.receiver_count() == 0) continue;
      // All frames first, then one send of them all: a client woken by the first finds the
      // rest waiting and writes them in one go, rather than a frame at a time (which would
      // leave the later frames waiting for the client's acknowledgement of the first).
      made.clear();
      for (const auto& p : batch) made.push_back(text_frame(p3::passing_to_json_text(p)));
      frames.send_all(made);
      continue;
    }
    if (next == PassingNext::Gap) {
      logs::warn(kWsServerTarget, "Websocket output fell behind, {} passings skipped", passings.missed());
      continue;
    }
    break;  // closed, or the stop limit
  }
  frames.close();
}

// Ends a connection at the stop. A connection still in its handshake is closed as soon as
// the token is cancelled (`grace` 0); a client being served has `grace` to take its
// passings and "Disconnected", then its socket is closed, which ends any write still
// waiting for it.
asio::awaitable<void> close_at_stop(tcp::socket& socket, common::CancellationToken token,
                                    std::chrono::milliseconds grace) {
  co_await token.cancelled();
  if (grace.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(grace);
    co_await timer.async_wait(use_awaitable);
  }
  error_code ignored;
  socket.close(ignored);
}

enum class ClientEnd { Drained, StopLimit, ReceiveError, SendFailed, FellBehind };

// Runs beside a client's sending loop for the client's whole life and looks how far its
// receiver has fallen behind. Once the channel has overwritten passings the client had not
// taken, it can't catch up any more; this also catches a client whose write is stuck because
// it stopped reading.
asio::awaitable<void> watch_backlog(const common::Receiver<Frame>& rx, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(use_awaitable);
    if (rx.backlog() > rx.capacity()) co_return;
  }
}

// The same words whichever check finds it: the client's queue of `capacity` overran.
void warn_fell_behind(const std::string& peer, std::size_t capacity) {
  logs::warn(kWsServerTarget, "Websocket client {} fell behind (more than {} passings waiting), closing it", peer, capacity);
}

constexpr std::size_t kMaxBatch = 1024;  // passings in one socket write, at most

// Sends every passing of the receiver to the client, one text message each (all that wait
// go out in one write), until the frame channel closes, the receiver fails or a send fails.
// The frames are shared: the write refers to them, nothing is copied.
asio::awaitable<ClientEnd> send_passings(tcp::socket& socket, FrameInput& in, const std::string& peer) {
  std::vector<Frame> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    switch (co_await in.next(batch, kMaxBatch)) {
      case Next::Values:
        break;
      case Next::Gap:
        warn_fell_behind(peer, in.receiver().capacity());
        co_return ClientEnd::FellBehind;
      case Next::Closed:
        if (in.stopping()) co_return ClientEnd::Drained;
        logs::warn(kWsServerTarget, "Websocket error1 channel closed");
        co_return ClientEnd::ReceiveError;
      case Next::StopLimit:
      case Next::Wake:
        co_return ClientEnd::StopLimit;
    }
    buffers.clear();
    for (const auto& frame : batch) buffers.push_back(asio::buffer(*frame));
    if (const error_code ec = co_await write_frames(socket, buffers)) {
      logs::warn(kWsServerTarget, "Websocket disconnected");
      co_return ClientEnd::SendFailed;
    }
  }
}

struct ClientSettings {
  common::CancellationToken token;
  std::chrono::milliseconds stop_limit;
  std::chrono::milliseconds backlog_check;
  std::function<void()> on_subscribed;
};

// One client after its handshake: its own receiver of the frames (a bounded queue of its
// own: a client that falls behind never holds up the others), the sending loop,
// "Disconnected" once everything up to the channel's close is written.
asio::awaitable<void> serve_client(tcp::socket& socket, const common::Sender<Frame>& frames,
                                   const ClientSettings& settings, std::string peer) {
  FrameInput in(frames.subscribe(), settings.token, settings.stop_limit);
  if (settings.on_subscribed) settings.on_subscribed();
  auto ended = co_await (send_passings(socket, in, peer) ||
                         watch_backlog(in.receiver(), settings.backlog_check));
  if (ended.index() == 1) {
    warn_fell_behind(peer, in.receiver().capacity());
    logs::debug(kWsServerTarget, "WS clinet Close");
    co_return;
  }
  const ClientEnd end = std::get<0>(ended);
  if (end == ClientEnd::Drained || end == ClientEnd::StopLimit) {
    (void)co_await write_text(socket, "Disconnected");
    logs::debug(kWsServerTarget, "WS client cancelling");
  } else {
    logs::debug(kWsServerTarget, "WS clinet Close");
  }
}

// The connections of a server, so that the server can wait at the stop until every client
// has had its passings.
class Connections {
 public:
  class Entry {
   public:
    explicit Entry(std::shared_ptr<Connections> set) : set_(std::move(set)) { set_->enter(); }
    Entry(Entry&& other) noexcept : set_(std::move(other.set_)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (set_) set_->leave();
    }

   private:
    std::shared_ptr<Connections> set_;
  };

  // From now on the last connection to end cancels none_left().
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (live_ == 0) none_left_.cancel();
  }
  const common::CancellationToken& none_left() const { return none_left_; }

 private:
  void enter() {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--live_ == 0 && stopping_) none_left_.cancel();
  }

  std::mutex mutex_;
  std::size_t live_ = 0;
  bool stopping_ = false;
  common::CancellationToken none_left_;
};

struct Shared {
  ClientSettings client;
  std::chrono::milliseconds handshake_timeout;
  common::Sender<Frame> frames;
};

asio::awaitable<error_code> handshake(WsStream& ws) {
  error_code ec;
  co_await ws.async_accept(asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

// One accepted connection, from handshake to close. Owns the socket. A failure before the
// handshake is done ends only this connection; it is reported like any task that nobody
// waits for (one error record under target "panic").
asio::awaitable<void> connection(tcp::socket socket, [[maybe_unused]] Connections::Entry entry,
                                 std::shared_ptr<const Shared> shared) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    common::panic("connected streams should have a peer address: " + detailed(ec));
  }
  const std::string peer_text = fmt::format("{}:{}", peer.address().to_string(), peer.port());
  logs::debug(kWsServerTarget, "Peer address: {}", peer_text);

  WsStream ws(std::move(socket));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = shared->handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  auto& sock = beast::get_lowest_layer(ws).socket();
  const common::CancellationToken& token = shared->client.token;

  auto shaken = co_await (handshake(ws) || close_at_stop(sock, token, std::chrono::milliseconds(0)));
  if (shaken.index() == 1 || token.is_cancelled()) {
    // A handshake cut by the stop is no failure of the client.
    logs::debug(kWsServerTarget, "WS handshake of {} ended by the stop", peer_text);
    co_return;
  }
  if (const error_code failed = std::get<0>(shaken)) {
    common::panic("Error during the websocket handshake occurred: " + failed.message());
  }
  logs::debug(kWsServerTarget, "New WebSocket connection: {}", peer_text);

  // From here the server writes its frames to the socket itself (see ws_frame.hpp) and
  // reads nothing.
  co_await (serve_client(sock, shared->frames, shared->client, peer_text) ||
            close_at_stop(sock, token, shared->client.stop_limit));
  logs::debug(kWsServerTarget, "WS handler closed");

  // No close frame: the data already written goes out, then the connection is closed.
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

bool accept_error_is_final(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// `io` is the caller's executor: each connection gets a strand of its own on it.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor io,
                                  std::shared_ptr<Connections> connections,
                                  std::shared_ptr<const Shared> shared) {
  logs::debug(kWsServerTarget, "Waiting for connections {}", fmt::format("TcpListener {{ addr: {}:{} }}",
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
      logs::warn(kWsServerTarget, "Websocket accept error: {}", display(ec));
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    tcp::socket socket(std::move(accepted));
    auto socket_executor = socket.get_executor();
    asio::co_spawn(socket_executor,
                   connection(std::move(socket), Connections::Entry(connections), shared),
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
  logs::debug(kWsServerTarget, "Websocket server open on ws://localhost:{}", bound);
  if (options.on_listening) options.on_listening(bound);

  // The frames go to the clients on a channel of their own, as long as the passing channel.
  // Its first receiver is let go: with no client connected a frame is not even kept.
  // The frame maker reads the passing channel durably: it waits for nothing but the channel
  // (a client never holds it up: each has its own receiver of the frames and is closed
  // alone when it falls behind), and it does what the logging task does for each passing,
  // so it could only fall behind a burst that the log paces, and then every client would
  // miss the same passings.
  common::Receiver<p3::Passing> rx = passings.subscribe_durable();
  common::Sender<Frame> frames = common::broadcast_channel<Frame>(rx.capacity()).first;
  asio::co_spawn(asio::make_strand(io),
                 make_frames(common::OutputReceiver<p3::Passing>(std::move(rx), token, options.stop_limit),
                             frames),
                 [](std::exception_ptr e) {
                   if (e) common::report_panic(e);
                 });

  auto shared = std::make_shared<const Shared>(Shared{
      ClientSettings{token, options.stop_limit, options.backlog_check, options.on_client_subscribed},
      options.handshake_timeout, frames});
  auto connections = std::make_shared<Connections>();
  auto ended = co_await (accept_loop(acceptor, io, connections, shared) || token.cancelled());
  if (ended.index() == 0) {
    logs::debug(kWsServerTarget, "WS Close");
  } else {
    logs::debug(kWsServerTarget, "WS cancelling");
  }
  error_code ignored;
  acceptor.close(ignored);
  // Each client ends by itself once it has had its passings, at the latest at the stop
  // limit; the extra second only guards against a client that never comes back at all.
  connections->stop();
  if (token.is_cancelled()) {
    asio::steady_timer guard(co_await asio::this_coro::executor, options.stop_limit + std::chrono::seconds(1));
    co_await (connections->none_left().cancelled() || guard.async_wait(use_awaitable));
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
