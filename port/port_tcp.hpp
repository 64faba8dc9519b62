#pragma once
// The TCP decoder loop: one coroutine that connects to a decoder, writes the initial messages,
// reads and parses what the decoder sends, writes the replies back, sends the passings on, and
// reconnects about every second after the decoder went away.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/decoder_request.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "p3/passing.hpp"
#include "port/parser.hpp"

namespace port {

// Connects to "<address>:<port>" (a host name is resolved first) within `timeout_ms`.
// Errors: "timeout while connecting to server : TCP: <address>:<port>", or
// "Error connecting decoder: TCP: <detailed error>". Logs nothing.
boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> connect_tcp(std::string address,
                                                                                 std::uint16_t port,
                                                                                 std::uint32_t timeout_ms);

// When the initial messages are written: once, on the first connection (requests to a decoder
// that keeps what it was told, such as a resend request that must not be repeated), or on
// every new connection (set-up commands that hold for one connection only).
enum class InitialMessages { first_connection, every_connection };

// Runs until the token is cancelled (success), a request with target "ALL" arrives (success),
// or a fatal failure (its error text): the first connection fails, an initial message or a
// request can't be written, a read fails otherwise than by the connection being lost, or a
// passing can't be sent. Every wait (connect, read, write, pause) also ends when the token is
// cancelled, so a silent decoder never holds the run up.
// `on_reconnect` runs after each successful reconnect, before any initial message is written
// again; the parser itself lives on. A connection lost while the initial messages are written
// again is reconnected like any other.
// Run it on one strand: it uses parallel waits on the token.
boost::asio::awaitable<common::TaskResult> tcp_decoder_loop(std::string address, std::uint16_t port,
                                                            std::uint32_t timeout_ms,
                                                            std::vector<std::vector<std::uint8_t>> initial_messages,
                                                            common::Sender<p3::Passing> passings,
                                                            common::Sender<common::DecoderRequest> requests,
                                                            common::CancellationToken token, Parser parser,
                                                            ReconnectHook on_reconnect = {},
                                                            InitialMessages when = InitialMessages::first_connection);

// "[142, 2, 51]": bytes as decimal numbers, the form of the "<<< " dumps.
std::string decimal_bytes_text(const std::vector<std::uint8_t>& bytes);

}  // namespace port
