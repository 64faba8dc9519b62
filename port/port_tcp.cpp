/*
 * Keeps a TCP connection to a decoder going and moves data both ways over it. `tcp_decoder_loop`
 * connects, writes the initial messages and then repeats one round: read, parse, answer, send the
 * passings on, take at most one pending request. The flag `connected` picks between that round and
 * a reconnect, and a lost connection only clears it, so the parser and the request receiver
 * outlive the socket. `connect_tcp` serves the first connection and the later ones alike, with a
 * timer run against resolving and connecting together.
 */
#include "port/port_tcp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "logs/log.hpp"
#include "port/io_error.hpp"
#include "port/waits.hpp"

namespace port {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using common::kAwait;

constexpr std::string_view kPortTcpTarget = "port::port_tcp";
constexpr auto kTcpInitialMessagePause = std::chrono::milliseconds(100);
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr std::size_t kTcpReadBufferSize = 1024;

// Errors after which the decoder is simply gone for now (it closed, reset or dropped the
// connection, for instance while it restarts): the loop reconnects as for an orderly close.
bool connection_lost(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  // End of file is an Asio code of its own, while the errc values are portable conditions that
  // match the platform's own codes. An error that isn't listed makes the callers end the run.
  return ec == asio::error::eof || ec == errc::connection_reset || ec == errc::connection_aborted ||
         ec == errc::timed_out || ec == errc::broken_pipe;
}

asio::awaitable<boost::system::error_code> resolve_and_connect(tcp::socket& sock, const std::string& address,
                                                               std::uint16_t port) {
  tcp::resolver resolver(sock.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(address, std::to_string(port), kAwait);
  if (rec) co_return rec;
  // Tries the resolved endpoints in turn until one accepts; the error is that of the last one
  // tried.
  auto [cec, endpoint] = co_await asio::async_connect(sock, endpoints, kAwait);
  co_return cec;
}

}  // namespace

std::string decimal_bytes_text(const std::vector<std::uint8_t>& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

asio::awaitable<common::Result<tcp::socket>> connect_tcp(std::string address, std::uint16_t port,
                                                         std::uint32_t timeout_ms) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address_text = fmt::format("{}:{}", address, port);
  tcp::socket sock(executor);
  asio::steady_timer timer(executor);
  timer.expires_after(std::chrono::milliseconds(timeout_ms));
  // One deadline covers both steps: with 3000 ms, a lookup that takes 1000 leaves 2000 for
  // connecting. The loser of the two is cancelled, and index 1 means that the timer won.
  auto r = co_await (resolve_and_connect(sock, address, port) || timer.async_wait(kAwait));
  if (r.index() == 1) {
    co_return common::make_error("timeout while connecting to server : TCP: " + address_text);
  }
  if (const auto ec = std::get<0>(r)) {
    co_return common::make_error("Error connecting decoder: TCP: " + io_detailed_text(ec));
  }
  co_return common::Result<tcp::socket>(std::move(sock));
}

namespace {

// How writing the initial messages ended: all written, the token cancelled, or a write error.
struct InitialWrite {
  // When set, `error` stays empty, so a caller that tested only `error` would take a cancellation
  // for success.
  bool cancelled = false;
  boost::system::error_code error;
};

// Writes the initial messages, 100 ms apart.
asio::awaitable<InitialWrite> write_initial(tcp::socket& sock, const std::vector<std::vector<std::uint8_t>>& messages,
                                            const common::CancellationToken& token) {
  if (!messages.empty()) logs::debug(kPortTcpTarget, "Sending initial message to socket");
  for (const auto& message : messages) {
    // With no messages the loop doesn't run and the result is a success even under a cancelled
    // token; the caller's loop checks the token itself.
    if (token.is_cancelled()) co_return InitialWrite{true, {}};
    const auto ec = co_await detail::write_all(sock, message, token);
    if (!ec) co_return InitialWrite{true, {}};
    if (*ec) co_return InitialWrite{false, *ec};
    logs::debug(kPortTcpTarget, "<<< {}", decimal_bytes_text(message));
    // The pause follows the last message too: three messages take at least 300 ms.
    if (!co_await detail::pause(kTcpInitialMessagePause, token)) co_return InitialWrite{true, {}};
  }
  co_return InitialWrite{};
}

}  // namespace

asio::awaitable<common::TaskResult> tcp_decoder_loop(std::string address, std::uint16_t port, std::uint32_t timeout_ms,
                                                     std::vector<std::vector<std::uint8_t>> initial_messages,
                                                     common::Sender<p3::Passing> passings,
                                                     common::Sender<common::DecoderRequest> requests,
                                                     common::CancellationToken token, Parser parser,
                                                     ReconnectHook on_reconnect, InitialMessages when) {
  auto first = co_await connect_tcp(address, port, timeout_ms);
  if (!first) co_return first.error();
  tcp::socket sock = std::move(*first);

  const auto written = co_await write_initial(sock, initial_messages, token);
  if (written.cancelled) co_return std::nullopt;
  if (written.error) co_return "Can't sent initial message to socket " + io_display_text(written.error);
  // An empty list makes the write after a reconnect do nothing, so that branch needn't look at
  // `when`.
  if (when == InitialMessages::first_connection) initial_messages.clear();

  auto request_rx = requests.subscribe();
  std::vector<std::uint8_t> buffer(kTcpReadBufferSize);
  bool connected = true;

  const auto lose_connection = [&] {
    boost::system::error_code ignored;
    sock.close(ignored);
    connected = false;
  };

  for (;;) {
    if (token.is_cancelled()) co_return std::nullopt;

    if (!connected) {
      logs::warn(kPortTcpTarget, "disconnected, reconnecting...");
      // Waiting before the attempt keeps a decoder that refuses at once from being tried in a
      // tight loop.
      if (!co_await detail::pause(kReconnectPause, token)) co_return std::nullopt;
      auto attempt = co_await (connect_tcp(address, port, timeout_ms) || token.cancelled());
      if (attempt.index() == 1) co_return std::nullopt;
      auto& next = std::get<0>(attempt);
      // A failed attempt isn't fatal, unlike the very first one; the next round pauses and tries
      // again.
      if (!next) continue;
      sock = std::move(*next);
      connected = true;
      logs::info(kPortTcpTarget, "Connected");
      if (on_reconnect) on_reconnect();
      // A decoder whose settings hold for one connection only is set up again.
      const auto again = co_await write_initial(sock, initial_messages, token);
      if (again.cancelled) co_return std::nullopt;
      if (again.error) {
        if (!connection_lost(again.error)) {
          co_return "Can't sent initial message to socket " + io_display_text(again.error);
        }
        logs::warn(kPortTcpTarget, "Connection lost: {}", io_display_text(again.error));
        lose_connection();
      }
      continue;
    }

    auto read = co_await (sock.async_read_some(asio::buffer(buffer), kAwait) || token.cancelled());
    if (read.index() == 1) co_return std::nullopt;
    const auto [ec, n] = std::get<0>(read);
    if (ec) {
      if (!connection_lost(ec)) co_return io_display_text(ec);
      // An orderly close isn't reported here; the reconnect branch logs the disconnect anyway.
      if (ec != asio::error::eof) logs::warn(kPortTcpTarget, "Connection lost: {}", io_display_text(ec));
      lose_connection();
      continue;
    }

    // The parser gets its own copy of just the n bytes read. They aren't cut at a record end here,
    // so a record may come split over two calls.
    auto output = parser(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    if (!output.responses.empty()) {
      // A reply that can't be written is lost with the connection; the next read tells.
      (void)co_await detail::write_all(sock, output.responses, token);
    }
    // The waiting send: an output that must lose nothing and is a full channel behind holds
    // this loop here, so the decoder is held back by TCP. Also after a cancellation the
    // passings of this read still go out: the outputs take them before they end.
    for (auto& passing : output.passings) {
      if (!co_await passings.send_wait(std::move(passing))) {
        co_return std::string("Can't send to logger_channel_tx channel closed");
      }
    }
    if (token.is_cancelled()) co_return std::nullopt;

    // Polls without waiting, so a request goes out after a read that brought data, and at most one
    // per round.
    auto request = request_rx.try_recv();
    if (!request.value) continue;  // nothing pending, lagged or closed
    if (request.value->target == "ALL") {
      logs::info(kPortTcpTarget, "Disconnecting request from UI");
      co_return std::nullopt;
    }
    if (token.is_cancelled()) continue;
    const auto wec = co_await detail::write_all(sock, request.value->data, token);
    if (!wec) co_return std::nullopt;
    // Ends the run even for a lost connection, which a failed read would have answered with a
    // reconnect.
    if (*wec) co_return "Can't send to socket " + io_display_text(*wec);
    logs::debug(kPortTcpTarget, "<<< Message sent to decoder size {}", request.value->data.size());
  }
}

}  // namespace port
