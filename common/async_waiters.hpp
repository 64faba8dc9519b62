#pragma once
// Pending asynchronous waits that another thread completes: the building block of the
// cancellation token and the broadcast channel.
//
// A wait is registered under the owner's mutex and completed by whoever takes it out of the
// list (a wake from any thread, or the wait's own per-operation cancellation). The completion
// is always posted to the waiter's associated executor, never run inline, so waking is safe
// from any thread and never runs a coroutine while the waker holds a lock. A pending wait
// counts as outstanding work of its executor; its context's shutdown destroys it.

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
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace common::detail {

using WaitSignature = void(boost::system::error_code);

// A pending wait owns the waiting coroutine, which owns its Receiver, which owns the channel
// that holds the wait: nothing but a wake ever ends that circle, so a coroutine still waiting
// when its io_context is destroyed would be left suspended with the work it holds (a
// co_spawn'ed coroutine holds outstanding work for its whole life). On Linux the io_context
// then forgets that work, but on Windows its destruction waits for the work count to reach
// zero, and the program would never end. So every pending wait is also known to a service of
// its context, which destroys the waits' handlers when the context shuts down (before the
// context's scheduler shuts down), as the io_context does with its own pending operations.

// One wait's completion handler and the work it holds on its context. Taken at most once:
// by the wake or cancellation that completes the wait, or by the context's shutdown.
class WaitSlot {
 public:
  struct Taken {
    // Where the completion goes; tracks outstanding work until destroyed.
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<WaitSignature> handler;
  };

  WaitSlot(Taken parts, std::shared_ptr<struct WaitRegistry> registry)
      : parts_(std::move(parts)), registry_(std::move(registry)) {}
  ~WaitSlot();
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

  // Empty handler when taken before. (The handler is moved by construction only: Asio's
  // move assignment of an any_completion_handler fails on an empty one.)
  Taken take() {
    std::lock_guard lock(mutex_);
    return Taken{std::exchange(parts_.executor, {}), std::move(parts_.handler)};
  }

 private:
  std::mutex mutex_;
  Taken parts_;  // guarded by mutex_
  std::shared_ptr<struct WaitRegistry> registry_;
};

// The pending waits of one execution context. Shared by the context's service and the
// waits, which may outlive the context (a channel destroyed after the io_context).
struct WaitRegistry {
  std::mutex mutex;
  bool shut = false;
  std::map<const WaitSlot*, std::weak_ptr<WaitSlot>> slots;

  // Once the context has shut down nothing is registered: the wait is then left to its
  // owner (destroying it here could destroy a Receiver under its channel's lock).
  void add(const std::shared_ptr<WaitSlot>& slot) {
    std::lock_guard lock(mutex);
    if (!shut) slots.emplace(slot.get(), slot);
  }

  void forget(const WaitSlot* slot) {
    std::lock_guard lock(mutex);
    slots.erase(slot);
  }

  // Destroys the handlers of every wait still pending, outside every lock: destroying a
  // coroutine destroys its Receiver, which may destroy the channel and its waits.
  void shut_down() {
    std::vector<std::shared_ptr<WaitSlot>> pending;
    {
      std::lock_guard lock(mutex);
      shut = true;
      for (auto& [key, weak] : slots) {
        if (auto slot = weak.lock()) pending.push_back(std::move(slot));
      }
    }
    std::vector<WaitSlot::Taken> taken;
    taken.reserve(pending.size());
    for (auto& slot : pending) taken.push_back(slot->take());
    taken.clear();
    pending.clear();
  }
};

inline WaitSlot::~WaitSlot() { registry_->forget(this); }

class WaitService : public boost::asio::execution_context::service {
 public:
  using key_type = WaitService;
  inline static boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), registry_(std::make_shared<WaitRegistry>()) {}

  // A slot for a wait that completes on `executor`, known to the executor's context.
  template <class Handler>
  static std::shared_ptr<WaitSlot> make_slot(const boost::asio::any_io_executor& executor, Handler&& handler) {
    auto& context =
        boost::asio::query(executor, boost::asio::execution::context_as<boost::asio::execution_context&>);
    auto& service = boost::asio::use_service<WaitService>(context);
    auto slot = std::make_shared<WaitSlot>(
        WaitSlot::Taken{boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked),
                        boost::asio::any_completion_handler<WaitSignature>(std::forward<Handler>(handler))},
        service.registry_);
    service.registry_->add(slot);
    return slot;
  }

 private:
  void shutdown() override { registry_->shut_down(); }

  std::shared_ptr<WaitRegistry> registry_;
};

class PendingWait {
 public:
  template <class Handler>
  explicit PendingWait(Handler&& handler)
      : slot_(WaitService::make_slot(
            boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
            std::forward<Handler>(handler))) {}

  // Posts the completion to the waiter's executor; nothing when the executor's context has
  // shut down and destroyed the wait.
  void complete(boost::system::error_code ec) && {
    if (!slot_) return;  // moved from
    auto parts = slot_->take();
    if (!parts.handler) return;
    boost::asio::post(parts.executor, [h = std::move(parts.handler), ec]() mutable { std::move(h)(ec); });
  }

 private:
  std::shared_ptr<WaitSlot> slot_;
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
