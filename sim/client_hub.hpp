#pragma once
// Fan-out of the byte messages that every TCP client receives (passings, status messages and
// the answers to P3 requests). Each client has its own bounded first-in-first-out queue, so
// every client gets every message published after it subscribed, in publish order. When a
// client's queue is full the publisher may wait for it (the generator does: a simulated decoder
// then goes at the pace of its slowest client instead of losing passings); a client that stays
// full past that wait is cut off (its queue closes) rather than silently skipping messages.
// publish() may be called from any thread; with a zero wait it never blocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace sim {

using Message = std::shared_ptr<const std::vector<std::uint8_t>>;
using ClientQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

class ClientHub {
 public:
  static constexpr std::size_t kDefaultCapacity = 65536;
  explicit ClientHub(std::size_t per_client_capacity = kDefaultCapacity)
      : capacity_(per_client_capacity) {}

  // A new queue for one client; it sees only messages published after this call.
  std::shared_ptr<ClientQueue> subscribe(const boost::asio::any_io_executor& ex) {
    auto q = std::make_shared<ClientQueue>(ex, capacity_);
    std::lock_guard lock(mu_);
    queues_.push_back(q);
    return q;
  }

  void unsubscribe(const std::shared_ptr<ClientQueue>& q) {
    std::lock_guard lock(mu_);
    std::erase(queues_, q);
  }

  // Hands the message to every subscribed client; an empty message is not sent. A full queue
  // is waited for up to `wait_limit` (callers on the runtime's threads pass zero: they must
  // never block). Returns the number of clients cut off because their queue stayed full.
  std::size_t publish(Message m, std::chrono::milliseconds wait_limit = {}) {
    if (!m || m->empty()) return 0;
    std::unique_lock order(order_mu_, std::defer_lock);
    if (wait_limit.count() > 0) order.lock();  // waiting publishers keep one order for all
    std::vector<std::shared_ptr<ClientQueue>> queues;
    {
      std::lock_guard lock(mu_);
      queues = queues_;
    }
    std::size_t dropped = 0;
    for (auto& q : queues) {
      if (q->try_send(boost::system::error_code{}, m)) continue;
      bool sent = false;
      const auto deadline = std::chrono::steady_clock::now() + wait_limit;
      while (!sent && q->is_open() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        sent = q->try_send(boost::system::error_code{}, m);
      }
      if (sent) continue;
      q->close();  // stayed full (or closed): its writer sees the end and disconnects
      unsubscribe(q);
      ++dropped;
    }
    return dropped;
  }

  std::size_t client_count() const {
    std::lock_guard lock(mu_);
    return queues_.size();
  }

  // Closes every queue, so that every writer ends.
  void close_all() {
    std::lock_guard lock(mu_);
    for (auto& q : queues_) q->close();
    queues_.clear();
  }

 private:
  const std::size_t capacity_;
  std::mutex order_mu_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientQueue>> queues_;
};

inline Message make_message(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace sim
