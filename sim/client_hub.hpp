#pragma once
// Fan-out of the byte messages that every TCP client receives (passings, status messages and
// the answers to P3 requests). Each client has its own bounded first-in-first-out queue, so
// every client gets every message published after it subscribed, in publish order. A client
// that falls a whole queue behind is cut off (its queue closes) rather than silently skipping.
// publish() never waits and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

  // Hands the message to every subscribed client; an empty message is not sent. Returns the
  // number of clients that were cut off because their queue was full.
  std::size_t publish(Message m) {
    if (!m || m->empty()) return 0;
    std::size_t dropped = 0;
    std::lock_guard lock(mu_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      if ((*it)->try_send(boost::system::error_code{}, m)) {
        ++it;
        continue;
      }
      (*it)->close();  // full (or closed): its writer sees the end and disconnects
      it = queues_.erase(it);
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
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientQueue>> queues_;
};

inline Message make_message(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace sim
