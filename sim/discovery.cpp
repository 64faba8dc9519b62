/*
 * Answers UDP datagrams with a network settings frame that carries the configured IP address and
 * decoder id. Both sockets are opened and set up before the coroutine is spawned, so a setup
 * failure reaches the caller as text and leaves nothing running. On success the coroutine owns the
 * sockets and handles one datagram at a time: receive, wait, send.
 */
#include "sim/discovery.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/await.hpp"
#include "common/os_error.hpp"
#include "logs/log.hpp"
#include "p3/sim_frames.hpp"
#include "sim/task_failure.hpp"

namespace sim {
namespace asio = boost::asio;
using common::kAwait;
using asio::ip::udp;

namespace {

constexpr std::string_view kDiscoveryTarget = "norvoc_sim::udp";

// Everything is taken by value because the coroutine outlives the call that spawns it.
asio::awaitable<void> discovery_responder(udp::socket receiver, udp::socket sender,
                                          std::string decoder_id,
                                          std::array<std::uint8_t, 4> my_ip,
                                          DiscoveryConfig config) {
  std::array<std::uint8_t, 1024> buf{};
  // Filled by each receive but not used for the answer, which goes to `config.answer_to`.
  udp::endpoint from;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, n] = co_await receiver.async_receive_from(asio::buffer(buf), from, kAwait);
    // Cancelling the receive is what ends the loop here; other receive errors and empty datagrams
    // just lead to the next receive.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec || n == 0) continue;
    logs::debug(kDiscoveryTarget, "Received UDP len {}", n);
    // The datagram's content is not examined: one with at least one byte triggers the answer.
    const auto frame = p3::p3_network_settings_frame(my_ip, decoder_id);
    pause.expires_after(config.answer_delay);
    // Nothing is received during this wait; datagrams arriving meanwhile queue in the socket's
    // buffer, as far as it has room, and are answered in turn.
    co_await pause.async_wait(kAwait);
    auto [sec, sent] = co_await sender.async_send_to(asio::buffer(frame), config.answer_to, kAwait);
    if (sec) {
      logs::error(kDiscoveryTarget, "UDP response sending failed: {}", common::os_error_text(sec));
      // A failed send ends the responder for good, and both sockets close with it.
      co_return;
    }
    logs::debug(kDiscoveryTarget, "Response UDP len {}", sent);
  }
}

}  // namespace

// Returns nullopt once the responder is spawned, otherwise the error text; sockets opened before a
// failure close on return.
std::optional<std::string> start_discovery_responder(const asio::any_io_executor& ex,
                                                     std::array<std::uint8_t, 4> my_ip,
                                                     std::string decoder_id,
                                                     const DiscoveryConfig& config) {
  boost::system::error_code ec;
  udp::socket sender(ex);
  sender.open(udp::v4(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure.
  if (!ec) sender.bind(udp::endpoint(asio::ip::address_v4::any(), config.answer_port), ec);
  if (ec) return fmt::format("Unable to open UDP port {}", config.answer_port);
  // Without this option the system refuses sends to a broadcast address.
  sender.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return fmt::format("Unable to set broadcast sender to UDP port: {}", common::os_error_text(ec));

  udp::socket receiver(ex);
  receiver.open(udp::v4(), ec);
  if (!ec) receiver.bind(udp::endpoint(asio::ip::address_v4::any(), config.request_port), ec);
  if (ec) return fmt::format("Unable to open UDP port {}", config.request_port);
  receiver.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return fmt::format("Unable to set broadcast receiver to UDP port: {}", common::os_error_text(ec));

  logs::info(kDiscoveryTarget, "UDP connected");
  logs::info(kDiscoveryTarget, "Starting autodiscovery loop...");
  asio::co_spawn(ex,
                 discovery_responder(std::move(receiver), std::move(sender), std::move(decoder_id),
                                     my_ip, config),
                 task_failure_logger());
  return std::nullopt;
}

}  // namespace sim
