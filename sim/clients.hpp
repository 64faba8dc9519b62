#pragma once
// The simulator's TCP clients: converters that connect as they would to a real decoder. Each
// connection gets a writer, which sends the client every message of the client hub in order,
// and a reader, which for AMB answers the client's P3 requests (the answers go to every client
// through the hub, as all traffic to clients does) and for the text decoders only counts bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"

namespace sim {

class ClientHub;

// Answers what one client sent: the reply bytes for one read (possibly none). One answerer per
// connection, so it may keep that connection's parsing state.
using Answerer = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
using AnswererFactory = std::function<Answerer()>;

struct ClientStyle {
  bool hex_dump = true;      // ">>> " dumps as hex digits (AMB) or as a decimal byte list
  AnswererFactory answerer;  // empty: a text decoder, whose client input is only counted
  // A write to the client that has not finished after this long disconnects it (as long as
  // a full queue is waited for before the client is cut off).
  std::chrono::milliseconds write_timeout{5000};
};

// Opens the listener on all IPv4 interfaces at `port` (0: the system's choice).
common::Result<boost::asio::ip::tcp::acceptor> open_listener(const boost::asio::any_io_executor& ex,
                                                             std::uint16_t port);

// Accepts clients for ever (until the executor stops); every connection's tasks run on a strand
// of their own. An accept failure other than a passing shortage of resources is logged as
// "tcp accept error: {}" and ends the loop; open connections go on.
boost::asio::awaitable<void> accept_clients(boost::asio::ip::tcp::acceptor listener, ClientHub& hub,
                                            ClientStyle style);

// "[8E, 02]": the bytes as two upper-case hex digits each.
std::string hex_list(std::span<const std::uint8_t> bytes);
// "8e02": the bytes as lower-case hex digits.
std::string hex_digits(std::span<const std::uint8_t> bytes);
// "[64, 9]": the bytes in decimal.
std::string decimal_list(std::span<const std::uint8_t> bytes);

}  // namespace sim
