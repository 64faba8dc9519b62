#include "norvoc/prochip/prochip_server.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/panic.hpp"
#include "logs/debug_text.hpp"
#include "logs/log.hpp"
#include "norvoc/params_parse.hpp"
#include "norvoc/prochip/prochip_decode.hpp"
#include "norvoc/text/bytes_text.hpp"
#include "norvoc/text/line_assembler.hpp"
#include "port/io_error.hpp"

namespace norvoc::prochip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Passings = common::Sender<p3::Passing>;

constexpr std::string_view kProchipServerTarget = "norvoc::prochip::port_tcp_server";
constexpr std::size_t kReadBuffer = 1024;
// Acknowledgement texts of up to this many reads wait for the writer; then the reader waits too.
constexpr std::size_t kAckQueueCapacity = 64;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long a decoder that ended its sending side gets to take the acknowledgements still queued.
constexpr auto kDrainLimit = std::chrono::seconds(5);
// Queued after the last acknowledgements of a decoder that ended its sending side (a real one
// is never empty): the writer ends the connection once everything before it is written.
const std::string kEndOfStream;

using AckQueue = asio::experimental::channel<void(error_code, std::string)>;

std::string display(const error_code& ec) { return port::io_display_text(ec); }

// The first failure that ends the whole server (not just one connection).
struct ServerFailure {
  common::CancellationToken stop;
  std::mutex mutex;
  std::optional<std::string> error;

  void fail(std::string text) {
    {
      std::lock_guard lock(mutex);
      if (!error) error = std::move(text);
    }
    stop.cancel();
  }
  std::optional<std::string> result() {
    std::lock_guard lock(mutex);
    return error;
  }
};

// Hands one passing to the passing channel, waiting while an output that must lose nothing
// (database, RaceResult file, log) is a full channel behind; the decoder is acknowledged only
// afterwards. false when no receiver is left.
asio::awaitable<bool> forward_passing(const Passings& passings, p3::Passing passing) {
  co_return co_await passings.send_wait(std::move(passing));
}

// The executor under any strands, so that each connection gets a strand of its own rather
// than one nested in the server's.
asio::any_io_executor base_executor(asio::any_io_executor ex) {
  for (;;) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      return s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

// The decoder ended its sending side: it still reads, and the acknowledgements of its last
// messages may wait in the queue. The writer gets a few seconds to write them; it ends the
// connection when it reaches the end mark (which cancels this wait), else the time ends it.
asio::awaitable<void> drain_and_wait(AckQueue& acks, const std::string& peer) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kDrainLimit);
  error_code ec;
  const auto queued = co_await (acks.async_send(error_code{}, kEndOfStream, use_awaitable) ||
                                limit.async_wait(asio::redirect_error(use_awaitable, ec)));
  if (queued.index() == 0) co_await limit.async_wait(asio::redirect_error(use_awaitable, ec));
  logs::warn(kProchipServerTarget, "Acknowledgements for {} not written within {} s, closing", peer, kDrainLimit.count());
}

// Decodes the lines, hands their passings on and only then queues their acknowledgements.
// false when the passing channel has no receiver left (the server then ends).
asio::awaitable<bool> pass_on(const std::vector<std::string>& lines, AckQueue& acks, bool use_v1,
                              const Passings& passings, ServerFailure& failure) {
  p3::DecoderOutput out;
  for (const auto& line : lines) prochip_decode_line(use_v1, line, out);
  for (auto& passing : out.passings) {
    if (!co_await forward_passing(passings, std::move(passing))) {
      logs::error(kProchipServerTarget, "Error processing message {}", "channel closed");
      failure.fail("Can't send passing: channel closed");
      co_return false;
    }
  }
  logs::debug(kProchipServerTarget, "<<< {}", text::hex_list(out.responses));
  if (!out.responses.empty()) {
    co_await acks.async_send(error_code{}, std::string(out.responses.begin(), out.responses.end()), use_awaitable);
  }
  co_return true;
}

// Every read error ends the connection (a reset, say, repeats on every read): the reader never
// reads the socket again, so nothing is retried in a loop. A decoder that was reset sends its
// unacknowledged message again after it reconnects, so the bytes after its last line end are
// dropped with the connection; a decoder that closed or half-closed sent them as its last
// message, which is decoded and acknowledged before the connection ends.
asio::awaitable<void> read_loop(tcp::socket& socket, AckQueue& acks, const std::string& peer, bool use_v1,
                                const Passings& passings, ServerFailure& failure) {
  text::LineAssembler lines{std::string(kProchipServerTarget)};
  std::array<char, kReadBuffer> buffer{};
  for (;;) {
    error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::eof) {
      logs::info(kProchipServerTarget, "Disconnected {}", peer);
      if (auto last = lines.finish()) {
        logs::debug(kProchipServerTarget, "Last message of {} without a line end: {}", peer, text::escape_ascii(*last));
        const std::vector<std::string> last_line{std::move(*last)};
        if (!co_await pass_on(last_line, acks, use_v1, passings, failure)) co_return;
      }
      co_await drain_and_wait(acks, peer);
      co_return;
    }
    if (ec) {
      logs::info(kProchipServerTarget, "Disconnected {}, read error {}", peer, display(ec));
      lines.reset();
      co_return;
    }
    logs::debug(kProchipServerTarget, "Received bytes size {} from {}", n, peer);
    const auto complete = lines.feed(std::string_view(buffer.data(), n));
    if (!co_await pass_on(complete, acks, use_v1, passings, failure)) co_return;
  }
}

asio::awaitable<void> write_loop(tcp::socket& socket, AckQueue& acks, const std::string& peer) {
  for (;;) {
    const std::string data = co_await acks.async_receive(use_awaitable);
    if (data == kEndOfStream) co_return;  // everything queued before the decoder's end is written
    logs::debug(kProchipServerTarget, ">>> {}", text::escape_ascii(data));
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(data), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      logs::debug(kProchipServerTarget, "Disconnected {}, error? {}", peer, display(ec));
      co_return;
    }
  }
}

// One decoder connection: reader and writer until either ends or the token is cancelled.
asio::awaitable<void> connection(tcp::socket socket, std::string peer, bool use_v1, Passings passings,
                                 common::CancellationToken token, std::shared_ptr<ServerFailure> failure) {
  AckQueue acks(socket.get_executor(), kAckQueueCapacity);
  const auto ended = co_await (read_loop(socket, acks, peer, use_v1, passings, *failure) ||
                               write_loop(socket, acks, peer) || token.cancelled());
  if (ended.index() == 2) {
    logs::debug(kProchipServerTarget, "END read");
    logs::debug(kProchipServerTarget, "End write");
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::any_io_executor io, bool use_v1, Passings passings,
                                  common::CancellationToken token, std::shared_ptr<ServerFailure> failure) {
  for (;;) {
    error_code ec;
    tcp::endpoint peer_endpoint;
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io), peer_endpoint,
                                                        asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of file descriptors and the like: connections already open go on.
      logs::warn(kProchipServerTarget, "Accept failed: {}", display(ec));
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    std::string peer = peer_address_text(peer_endpoint);
    logs::info(kProchipServerTarget, "Accepted {}", peer);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connection(std::move(socket), std::move(peer), use_v1, passings, token, failure),
                   [](std::exception_ptr e) {
                     if (e) common::report_panic(e);
                   });
  }
}

// Binds the first resolved address that can be bound; the last error's text otherwise.
asio::awaitable<common::Result<tcp::acceptor>> bind_listener(const norvoc::Params& params) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  error_code ec;
  const auto endpoints =
      co_await resolver.async_resolve(params.interface_name, std::to_string(params.decoder_port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service,
                                      asio::redirect_error(use_awaitable, ec));
  if (ec) co_return common::make_error(display(ec));
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(executor);
    acceptor.open(entry.endpoint().protocol(), ec);
#if !defined(_WIN32)
    // Lets a restarted converter take its port back at once; on Windows the option would let
    // two servers share the port.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
  }
  if (!ec) ec = asio::error::host_not_found;
  co_return common::make_error(display(ec));
}

}  // namespace

std::string peer_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

asio::awaitable<common::TaskResult> run_server(norvoc::Params params, Passings passings, common::CancellationToken token,
                                               ProchipServerOptions options, asio::any_io_executor io) {
  auto bound = co_await bind_listener(params);
  if (!bound) co_return bound.error();
  tcp::acceptor acceptor = std::move(*bound);
  logs::info(kProchipServerTarget, "Listening on: {}:{}", params.interface_name, params.decoder_port);
  if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

  auto failure = std::make_shared<ServerFailure>();
  const auto ended = co_await (accept_loop(acceptor, io, params.prochip_use_v1, std::move(passings), token, failure) ||
                               token.cancelled() || failure->stop.cancelled());
  if (ended.index() == 1) logs::debug(kProchipServerTarget, "PC ending");
  co_return failure->result();
}

}  // namespace

asio::awaitable<common::TaskResult> prochip_tcp_server(norvoc::Params params, Passings passings,
                                                       common::CancellationToken token, ProchipServerOptions options) {
  // The listener, the accept loop and the race against the token share one strand of their
  // own, whatever executor the caller runs this on; each connection gets another.
  const auto io = base_executor(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      asio::make_strand(io),
      run_server(std::move(params), std::move(passings), std::move(token), std::move(options), io), use_awaitable);
}

asio::awaitable<common::TaskResult> prochip_decoder_loop(norvoc::Params params, Passings passings,
                                                         common::CancellationToken token) {
  const auto ended = co_await (prochip_tcp_server(params, std::move(passings), token) || token.cancelled());
  if (ended.index() == 1) {
    logs::debug("norvoc", "PC cancel");
    co_return std::nullopt;
  }
  const auto& result = std::get<0>(ended);
  logs::warn("norvoc", "PC server {} done {}", debug_text(params),
             result ? fmt::format("Err({})", logs::quoted_debug(*result)) : std::string("Ok(())"));
  co_return result;
}

}  // namespace norvoc::prochip
