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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the clock of the waits in publish (tests give their own).
  explicit ClientHub(std::size_t per_client_capacity = kDefaultCapacity,
                     Now now = [] { return std::chrono::steady_clock::now(); })
      : capacity_(per_client_capacity), now_(std::move(now)) {}

  // A new queue for one client, named `client` in the records about it (its address); it sees
  // only messages published after this call.
  std::shared_ptr<ClientQueue> subscribe(const boost::asio::any_io_executor& ex, std::string client = {}) {
    auto q = std::make_shared<ClientQueue>(ex, capacity_);
    std::lock_guard lock(mu_);
    clients_.push_back({q, std::move(client)});
    return q;
  }

  void unsubscribe(const std::shared_ptr<ClientQueue>& q) {
    std::lock_guard lock(mu_);
    std::erase_if(clients_, [&](const Client& c) { return c.queue == q; });
  }

  // Hands the message to every subscribed client; an empty message is not sent. Full queues
  // are waited for until one deadline, `wait_limit` from now, shared by all of them, so stuck
  // clients hold the others up once per message, not once each (callers on the runtime's
  // threads pass zero: they must never block). Returns the names of the clients cut off
  // because their queue stayed full.
  std::vector<std::string> publish(Message m, std::chrono::milliseconds wait_limit = {}) {
    std::vector<std::string> dropped;
    if (!m || m->empty()) return dropped;
    std::unique_lock order(order_mu_, std::defer_lock);
    if (wait_limit.count() > 0) order.lock();  // waiting publishers keep one order for all
    std::vector<Client> clients;
    {
      std::lock_guard lock(mu_);
      clients = clients_;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;  // set at the first full queue
    for (auto& c : clients) {
      if (c.queue->try_send(boost::system::error_code{}, m)) continue;
      if (!deadline) deadline = now_() + wait_limit;
      bool sent = false;
      while (!sent && c.queue->is_open() && now_() < *deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        sent = c.queue->try_send(boost::system::error_code{}, m);
      }
      if (sent) continue;
      c.queue->close();  // stayed full (or closed): its writer sees the end and disconnects
      unsubscribe(c.queue);
      dropped.push_back(c.name);
    }
    return dropped;
  }

  std::size_t client_count() const {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

  // Closes every queue, so that every writer ends.
  void close_all() {
    std::lock_guard lock(mu_);
    for (auto& c : clients_) c.queue->close();
    clients_.clear();
  }

 private:
  struct Client {
    std::shared_ptr<ClientQueue> queue;
    std::string name;
  };
  const std::size_t capacity_;
  const Now now_;
  std::mutex order_mu_;
  mutable std::mutex mu_;
  std::vector<Client> clients_;
};

inline Message make_message(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace sim
