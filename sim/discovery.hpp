#pragma once
// Answers P3 discovery when the simulator plays an AMB decoder with its own address: every
// datagram on the request port is answered, 200 ms later, by a network-settings frame with the
// address and the decoder id, broadcast to the answer port.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

namespace sim {

struct DiscoveryConfig {
  std::uint16_t request_port = 5403;  // where requests arrive
  std::uint16_t answer_port = 5303;   // where answers are sent from
  // Where answers go; tests outside a private network namespace use a loopback address.
  boost::asio::ip::udp::endpoint answer_to{boost::asio::ip::address_v4::broadcast(), 5303};
  std::chrono::milliseconds answer_delay{200};
};

// Opens both sockets and starts the responder on `ex`. Returns the error record's text when a
// socket can't be opened or set to broadcast ("Unable to open UDP port 5303", ...); the caller
// ends the run with exit code 101. Nobody waits for the responder.
std::optional<std::string> start_discovery_responder(const boost::asio::any_io_executor& ex,
                                                     std::array<std::uint8_t, 4> my_ip,
                                                     std::string decoder_id,
                                                     const DiscoveryConfig& config);

}  // namespace sim
