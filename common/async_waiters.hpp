#pragma once
// Pending asynchronous waits that another thread completes: the building block of the
// cancellation token and the broadcast channel.
//
// A wait is registered under the owner's mutex and completed by whoever takes it out of the
// list (a wake from any thread, or the wait's own per-operation cancellation). The completion
// is always posted to the waiter's associated executor, never run inline, so waking is safe
// from any thread and never runs a coroutine while the waker holds a lock. A pending wait
// counts as outstanding work of its executor.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace common::detail {

using WaitSignature = void(boost::system::error_code);

class PendingWait {
 public:
  template <class Handler>
  explicit PendingWait(Handler&& handler)
      : executor_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
            boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(handler)) {}

  // Posts the completion to the waiter's executor.
  void complete(boost::system::error_code ec) && {
    auto ex = std::move(executor_);
    boost::asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  boost::asio::any_io_executor executor_;  // tracks work while the wait is pending
  boost::asio::any_completion_handler<WaitSignature> handler_;
};

// The waits of one owner. Every member must be called with the owner's mutex held; the
// taken waits are completed after the mutex is released.
class WaitList {
 public:
  std::uint64_t add(PendingWait wait) {
    const auto id = next_id_++;
    waits_.emplace(id, std::move(wait));
    return id;
  }

  // Removes one wait, if it is still pending.
  bool take(std::uint64_t id, std::vector<PendingWait>& out) {
    auto it = waits_.find(id);
    if (it == waits_.end()) return false;
    out.push_back(std::move(it->second));
    waits_.erase(it);
    return true;
  }

  void take_all(std::vector<PendingWait>& out) {
    for (auto& [id, wait] : waits_) out.push_back(std::move(wait));
    waits_.clear();
  }

  bool empty() const { return waits_.empty(); }

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, PendingWait> waits_;
};

inline void complete_all(std::vector<PendingWait>& waits, boost::system::error_code ec) {
  for (auto& w : waits) std::move(w).complete(ec);
  waits.clear();
}

// Starts a wait on `Owner`, which provides:
//   std::mutex& wait_mutex();
//   bool wait_ready();          // called with the mutex held: complete at once?
//   WaitList& wait_list();
// The wait completes with success when woken (or at once when ready) and with
// operation_aborted when its per-operation cancellation fires first. The owner is kept alive
// by `owner` for as long as the cancellation slot may call back.
template <class Owner, class CompletionToken>
auto async_wait_on(std::shared_ptr<Owner> owner, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, WaitSignature>(
      [](auto handler, std::shared_ptr<Owner> owner) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(owner->wait_mutex());
        if (owner->wait_ready()) {
          lock.unlock();
          PendingWait(std::move(handler)).complete({});
          return;
        }
        const auto id = owner->wait_list().add(PendingWait(std::move(handler)));
        if (slot.is_connected()) {
          // Assigned before the mutex is released, so no wake can complete the wait (and
          // resume its coroutine, which may reuse the slot) first. The slot handler may fire
          // after a wake completed the wait; it then finds nothing to take. It holds a weak
          // reference only, so it never keeps the owner alive.
          slot.assign([weak = std::weak_ptr<Owner>(owner), id](boost::asio::cancellation_type) {
            auto o = weak.lock();
            if (!o) return;
            std::vector<PendingWait> taken;
            {
              std::lock_guard g(o->wait_mutex());
              o->wait_list().take(id, taken);
            }
            complete_all(taken, boost::asio::error::operation_aborted);
          });
        }
      },
      token, std::move(owner));
}

}  // namespace common::detail
