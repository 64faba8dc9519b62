#include "ws/ws_server.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
      // Lets the clients it woke run before the next batch, even when every worker thread
      // is busy: with the passing channel never empty this loop would not wait otherwise.
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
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

enum class ClientEnd { Drained, StopLimit, ReceiveError, SendFailed, FellBehind };

// The same words whichever check finds it: the client's queue of `capacity` overran.
void warn_fell_behind(const std::string& peer, std::size_t capacity) {
  logs::warn(kWsServerTarget, "Websocket client {} fell behind (more than {} passings waiting), closing it", peer, capacity);
}

// What waits for frames goes out in writes of about this size: every frame waiting, up to
// this many bytes (at least one frame). A contiguous write of many frames fills whole
// segments; a write per frame, or a gather write of many small pieces, would send a segment
// per frame and, with Nagle on, wait for the client's acknowledgement of each.
constexpr std::size_t kWriteBytes = 256 * 1024;
constexpr std::size_t kMaxBatch = 4096;  // frames taken from the channel at once, at most

// One client's connection and what may end it from outside its sending loop: the stop (at
// once during the handshake, after the stop limit once it is served) and the backlog
// check. Lives as long as the longest of the loop and the callbacks, which hold it shared.
// Used on the connection's strand only (the token's callback posts to it).
struct WsClientLink {
  WsClientLink(tcp::socket socket, std::chrono::milliseconds stop_limit, std::chrono::milliseconds backlog_check)
      : ws(std::move(socket)),
        stop_timer(ws.get_executor()),
        backlog_timer(ws.get_executor()),
        stop_limit(stop_limit),
        backlog_check(backlog_check) {}

  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

  // Closes the socket, which ends a write or a handshake under way, and wakes a wait for
  // frames: the sending loop then looks at the flags.
  void cut() {
    error_code ignored;
    // Cancelled first: where closing the socket leaves a write to a client that stopped
    // reading pending (Wine's sockets do), the cancel still ends it.
    socket().cancel(ignored);
    socket().close(ignored);
    wake.emit(asio::cancellation_type::terminal);
  }

  enum class Phase { Handshake, Serving, Done };

  WsStream ws;
  asio::steady_timer stop_timer;
  asio::steady_timer backlog_timer;
  asio::cancellation_signal wake;  // bound to the loop's wait for frames
  const std::chrono::milliseconds stop_limit;
  const std::chrono::milliseconds backlog_check;
  common::Receiver<Frame> rx;  // subscribed after the handshake
  Phase phase = Phase::Handshake;
  bool stop_seen = false;
  bool stop_passed = false;  // the stop limit passed: the socket is closed as it stands
  bool fell_behind = false;  // the backlog check closed it
};

// The run's token was cancelled (on the connection's strand). A handshake is cut at once;
// a client being served has the stop limit to take its passings and "Disconnected".
void ws_client_stop_seen(const std::shared_ptr<WsClientLink>& link) {
  if (link->stop_seen || link->phase == WsClientLink::Phase::Done) return;
  link->stop_seen = true;
  if (link->phase == WsClientLink::Phase::Handshake) {
    link->cut();
    return;
  }
  link->stop_timer.expires_after(link->stop_limit);
  link->stop_timer.async_wait([link](error_code ec) {
    if (ec || link->phase == WsClientLink::Phase::Done) return;
    link->stop_passed = true;
    link->cut();
  });
}

// Looks every `backlog_check` how far the client's receiver has fallen behind. Once the
// channel has overwritten passings the client had not taken, it can't catch up any more;
// this also catches a client whose write is stuck because it stopped reading.
void ws_client_watch_backlog(const std::shared_ptr<WsClientLink>& link) {
  link->backlog_timer.expires_after(link->backlog_check);
  link->backlog_timer.async_wait([link](error_code ec) {
    if (ec || link->phase != WsClientLink::Phase::Serving) return;
    if (link->rx.backlog() > link->rx.capacity()) {
      link->fell_behind = true;
      link->cut();
      return;
    }
    ws_client_watch_backlog(link);
  });
}

// Sends every frame of the client's receiver, all that wait in few contiguous writes,
// until the frame channel closes, the receiver falls behind, a send fails or the link is
// cut. One wait at a time, woken by the channel or by the link's signal: nothing here
// waits on two things at once.
asio::awaitable<ClientEnd> send_frames(WsClientLink& link, const common::CancellationToken& token) {
  std::vector<Frame> batch;
  std::string out;
  auto& rx = link.rx;
  for (;;) {
    if (link.fell_behind) co_return ClientEnd::FellBehind;
    if (link.stop_passed) co_return ClientEnd::StopLimit;
    auto r = rx.try_recv();
    if (!r) {
      switch (r.error.kind) {
        case common::RecvError::Kind::Lagged:
          co_return ClientEnd::FellBehind;
        case common::RecvError::Kind::Closed:
          if (token.is_cancelled()) co_return ClientEnd::Drained;
          logs::warn(kWsServerTarget, "Websocket error1 channel closed");
          co_return ClientEnd::ReceiveError;
        case common::RecvError::Kind::Empty:
          break;
      }
      // An idle client gives back what a burst made it hold.
      if (out.capacity() > 16 * 1024) std::string().swap(out);
      error_code woken;  // operation_aborted: the link was cut; the flags say why
      co_await rx.async_wait_ready(
          asio::bind_cancellation_slot(link.wake.slot(), asio::redirect_error(use_awaitable, woken)));
      continue;
    }
    batch.clear();
    batch.push_back(std::move(*r.value));
    rx.take_ready(batch, kMaxBatch - 1);
    // Frames beyond kWriteBytes go out in the next writes, in order.
    std::size_t used = 0;
    while (used < batch.size()) {
      out.clear();
      while (used < batch.size() && (out.empty() || out.size() + batch[used]->size() <= kWriteBytes)) {
        out += *batch[used++];
      }
      error_code ec;
      co_await asio::async_write(link.socket(), asio::buffer(out), asio::redirect_error(use_awaitable, ec));
      if (link.fell_behind) co_return ClientEnd::FellBehind;
      if (link.stop_passed) co_return ClientEnd::StopLimit;
      if (ec) {
        logs::warn(kWsServerTarget, "Websocket disconnected");
        co_return ClientEnd::SendFailed;
      }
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
asio::awaitable<void> serve_client(const std::shared_ptr<WsClientLink>& link, const common::Sender<Frame>& frames,
                                   const ClientSettings& settings, const std::string& peer) {
  link->rx = frames.subscribe();
  link->phase = WsClientLink::Phase::Serving;
  if (settings.on_subscribed) settings.on_subscribed();
  ws_client_watch_backlog(link);
  const ClientEnd end = co_await send_frames(*link, settings.token);
  // Still under the stop limit: a client that doesn't take it is closed when the limit passes.
  if (end == ClientEnd::Drained) (void)co_await write_text(link->socket(), "Disconnected");
  link->phase = WsClientLink::Phase::Done;
  link->backlog_timer.cancel();
  link->stop_timer.cancel();
  switch (end) {
    case ClientEnd::Drained:
      logs::debug(kWsServerTarget, "WS client cancelling");
      break;
    case ClientEnd::StopLimit:
      logs::debug(kWsServerTarget, "WS client cancelling");
      break;
    case ClientEnd::FellBehind:
      warn_fell_behind(peer, link->rx.capacity());
      logs::debug(kWsServerTarget, "WS clinet Close");
      break;
    case ClientEnd::ReceiveError:
    case ClientEnd::SendFailed:
      logs::debug(kWsServerTarget, "WS clinet Close");
      break;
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
  // A passing that finds the socket idle goes out at once, not after the acknowledgement of
  // the previous write.
  socket.set_option(tcp::no_delay(true), ec);

  const ClientSettings& settings = shared->client;
  auto link = std::make_shared<WsClientLink>(std::move(socket), settings.stop_limit, settings.backlog_check);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = shared->handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  link->ws.set_option(timeouts);

  // The token calls back in the thread that cancels it; the link is used on its strand.
  const common::CancelCallback on_stop = settings.token.on_cancel(
      [weak = std::weak_ptr<WsClientLink>(link), strand = link->ws.get_executor()] {
        asio::post(strand, [weak] {
          if (auto l = weak.lock()) ws_client_stop_seen(l);
        });
      });

  co_await link->ws.async_accept(asio::redirect_error(use_awaitable, ec));
  if (link->stop_seen || settings.token.is_cancelled()) {
    // A handshake cut by the stop is no failure of the client.
    link->phase = WsClientLink::Phase::Done;
    logs::debug(kWsServerTarget, "WS handshake of {} ended by the stop", peer_text);
    co_return;
  }
  if (ec) {
    link->phase = WsClientLink::Phase::Done;
    common::panic("Error during the websocket handshake occurred: " + ec.message());
  }
  logs::debug(kWsServerTarget, "New WebSocket connection: {}", peer_text);

  // From here the server writes its frames to the socket itself (see ws_frame.hpp) and
  // reads nothing.
  co_await serve_client(link, shared->frames, settings, peer_text);
  logs::debug(kWsServerTarget, "WS handler closed");

  // No close frame: the data already written goes out, then the connection is closed.
  link->socket().shutdown(tcp::socket::shutdown_send, ec);
  link->socket().close(ec);
}

bool accept_error_is_final(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// `io` is the executor of the caller's context (see unstranded): each connection gets a strand
// of its own on it.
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

// The executor of the context that runs `ex`. A task is usually started on a strand of its
// own; a strand made on that strand would still run one handler at a time across all of
// them, so the frame maker and every client would wait for each other.
asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  using TrackedIoExecutor =
      std::decay_t<decltype(asio::require(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked))>;
  if (const auto* s = ex.target<asio::strand<IoExecutor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<TrackedIoExecutor>>()) {
    return asio::require(s->get_inner_executor(), asio::execution::outstanding_work.untracked);
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return unstranded(s->get_inner_executor());
  return ex;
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
  asio::any_io_executor io = unstranded(co_await asio::this_coro::executor);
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
