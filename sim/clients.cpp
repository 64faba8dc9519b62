#include "sim/clients.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/await.hpp"
#include "common/os_error.hpp"
#include "logs/log.hpp"
#include "sim/client_hub.hpp"
#include "sim/task_failure.hpp"

namespace sim {
namespace asio = boost::asio;
using common::kAwait;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kClientsTarget = "norvoc_sim";

// Sends every message of the client's queue in order. Messages already waiting are gathered
// into one write, so a fast source doesn't cost one system call per message. A write that has
// not finished after `write_timeout` ends the connection: a client that stopped reading is
// closed, not left holding its socket and the bytes queued for it.
asio::awaitable<void> client_writer(std::string peer, std::shared_ptr<tcp::socket> socket,
                                    std::shared_ptr<ClientQueue> queue, ClientHub& hub,
                                    bool hex_dump, std::chrono::milliseconds write_timeout) {
  std::vector<Message> batch;
  std::vector<asio::const_buffer> buffers;
  asio::steady_timer timer(socket->get_executor());
  for (;;) {
    auto [ec, first] = co_await queue->async_receive(kAwait);
    if (ec) {
      // The hub closed the queue: the client fell a whole queue behind, or the run ends.
      logs::info(kClientsTarget, "Disconnected {}, error? {}", peer,
                 "client fell too far behind, messages not sent");
      break;
    }
    batch.clear();
    batch.push_back(std::move(first));
    while (batch.size() < 256 &&
           queue->try_receive([&](boost::system::error_code e, Message m) {
             if (!e) batch.push_back(std::move(m));
           })) {
    }
    buffers.clear();
    for (const auto& m : batch) {
      if (logs::enabled(logs::Level::Debug, kClientsTarget)) {
        logs::debug(kClientsTarget, ">>> {}", hex_dump ? hex_digits(*m) : decimal_list(*m));
      }
      buffers.emplace_back(asio::buffer(*m));
    }
    timer.expires_after(write_timeout);
    auto written = co_await (asio::async_write(*socket, buffers, kAwait) || timer.async_wait(kAwait));
    if (written.index() == 1) {
      logs::info(kClientsTarget, "Disconnected {}, error? {}", peer,
                 fmt::format("write not finished within {} ms, the client stopped reading", write_timeout.count()));
      // Reset rather than leave the unsent bytes to a client that reads nothing.
      boost::system::error_code ignored;
      socket->set_option(tcp::socket::linger(true, 0), ignored);
      break;
    }
    auto [wec, n] = std::get<0>(written);
    if (wec) {
      logs::info(kClientsTarget, "Disconnected {}, error? {}", peer, common::os_error_text(wec));
      break;
    }
  }
  hub.unsubscribe(queue);
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

asio::awaitable<void> client_reader(std::shared_ptr<tcp::socket> socket, Answerer answer,
                                    ClientHub& hub) {
  std::array<std::uint8_t, 1024> buf{};
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), kAwait);
    if (ec || n == 0) co_return;  // the client closed or the connection broke: end quietly
    logs::debug(kClientsTarget, "Received bytes size {}", n);
    if (!answer) continue;
    auto reply = answer(std::span<const std::uint8_t>(buf.data(), n));
    logs::debug(kClientsTarget, "<<< {}", hex_list(reply));
    if (!reply.empty()) hub.publish(make_message(std::move(reply)));
  }
}

bool passing_shortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

common::Result<tcp::acceptor> open_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::any(), port);
  acceptor.open(ep.protocol(), ec);
#if !defined(_WIN32)
  // Lets a restarted simulator take its port back at once. On Windows this option lets a
  // second process bind the same port silently, so there it stays off and a port in use is
  // an error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::make_error(common::os_error_text(ec));
  return acceptor;
}

asio::awaitable<void> accept_clients(tcp::acceptor listener, ClientHub& hub, ClientStyle style) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    tcp::endpoint peer_address;  // from the accept itself: a client that reset at once has none later
    auto [ec, sock] = co_await listener.async_accept(asio::make_strand(ex), peer_address, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (passing_shortage(ec)) {
        logs::warn(kClientsTarget, "tcp accept error: {}; retrying", common::os_error_text(ec));
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(kAwait);
        continue;
      }
      logs::error(kClientsTarget, "tcp accept error: {}", common::os_error_text(ec));
      co_return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto socket = std::make_shared<tcp::socket>(std::move(sock));
    const std::string peer = fmt::format("{}:{}", peer_address.address().to_string(), peer_address.port());
    logs::info(kClientsTarget, "Accepted {}", peer);
    auto strand = socket->get_executor();
    auto queue = hub.subscribe(strand, peer);
    asio::co_spawn(strand, client_writer(peer, socket, queue, hub, style.hex_dump, style.write_timeout),
                   task_failure_logger());
    asio::co_spawn(strand,
                   client_reader(socket, style.answerer ? style.answerer() : Answerer{}, hub),
                   task_failure_logger());
  }
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02X}", bytes[i]);
  }
  out += "]";
  return out;
}

std::string hex_digits(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string decimal_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace sim
