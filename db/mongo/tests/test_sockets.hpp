#pragma once
// Loopback sockets for the store tests (test use only):
// ClosedPort, a port nobody listens on, and TcpRelay, a relay in front of a real server for
// tests that need the server to "go away", pause or come back. Used by the tests of every
// back end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/testing/sockets.hpp"

namespace db::mongo::testing {

using norvoc_testing::close_socket;
using norvoc_testing::socket_t;
using norvoc_testing::valid_socket;

// A loopback port that nothing listens on: bound, never listening, held while it lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!valid_socket(fd_) || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("closed port: cannot bind");
    }
    norvoc_testing::socklen_type len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close_socket(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  socket_t fd_ = norvoc_testing::kInvalidSocket;
  std::uint16_t port_ = 0;
};

// While open it relays bytes both ways; while shut it drops every relayed connection and
// closes new ones at once.

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    if (!valid_socket(listener_) || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    norvoc_testing::socklen_type len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~TcpRelay() {
    stop_ = true;
    accepter_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : pumps_) t.join();
    close_socket(listener_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }

  // Shut: drops every relayed connection now and refuses new ones. Open: relays again.
  void set_open(bool open) {
    if (!open) ++epoch_;
    open_ = open;
  }

  // While set, the server's next answer on each connection is swallowed and that connection
  // closed: the request has reached the server, its answer never reaches the client.
  void set_cut_answers(bool cut) { cut_answers_ = cut; }

  // While set, nothing is relayed either way: the server seems paused (requests are taken,
  // no answer comes).
  void set_stalled(bool stalled) { stalled_ = stalled; }

  // MongoDB wire messages (each led by its length, 32-bit little-endian) the clients have
  // sent through the relay so far.
  std::size_t mongo_requests() const { return mongo_requests_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  void accept_loop() {
    while (!stop_) {
      if (!norvoc_testing::readable_within(listener_, 50)) continue;
      const socket_t client = ::accept(listener_, nullptr, nullptr);
      if (!valid_socket(client)) continue;
      if (!open_) {
        close_socket(client);
        continue;
      }
      const socket_t server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = loopback(target_port_);
      if (!valid_socket(server) || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (valid_socket(server)) close_socket(server);
        close_socket(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, client, server, epoch = epoch_.load()] { pump(client, server, epoch); });
    }
  }

  // Relays until either side closes, the relay is shut or it is stopped.
  void pump(socket_t a, socket_t b, unsigned epoch) {
    char buf[16384];
    // Where the client's stream stands: bytes left of the current message, or the bytes of
    // the next length read so far.
    std::uint32_t left = 0;
    std::uint32_t length = 0;
    unsigned length_bytes = 0;
    const auto count_requests = [&](const char* data, std::size_t n) {
      for (std::size_t k = 0; k < n;) {
        if (left > 0) {
          const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(left, n - k));
          left -= take;
          k += take;
          continue;
        }
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[k++])) << (8 * length_bytes);
        if (++length_bytes == 4) {
          ++mongo_requests_;
          left = length > 4 ? length - 4 : 0;
          length = 0;
          length_bytes = 0;
        }
      }
    };
    while (!stop_ && epoch_ == epoch) {
      if (stalled_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      norvoc_testing::pollfd_t p[2] = {};
      p[0].fd = a;
      p[1].fd = b;
      p[0].events = p[1].events = POLLIN;
      if (norvoc_testing::poll_sockets(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto n = static_cast<norvoc_testing::ssize_type>(::recv(p[i].fd, buf, sizeof buf, 0));
        if (n <= 0 || (i == 1 && cut_answers_)) {
          done = true;
          break;
        }
        if (i == 0) count_requests(buf, static_cast<std::size_t>(n));
        const socket_t to = i == 0 ? b : a;
        for (norvoc_testing::ssize_type sent = 0; sent < n;) {
          const auto m = static_cast<norvoc_testing::ssize_type>(
              ::send(to, buf + sent, static_cast<int>(n - sent), norvoc_testing::kNoSignal));
          if (m <= 0) {
            done = true;
            break;
          }
          sent += m;
        }
      }
      if (done) break;
    }
    close_socket(a);
    close_socket(b);
  }

  std::uint16_t target_port_;
  socket_t listener_ = norvoc_testing::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{true};
  std::atomic<unsigned> epoch_{0};
  std::atomic<bool> cut_answers_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> mongo_requests_{0};
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

}  // namespace db::mongo::testing
