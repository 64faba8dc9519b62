#pragma once
// The cancellation token of a run: cancelled once, by anyone, seen by every task.
//
// Copies share one state; every member is thread-safe. Waiting coroutines are resumed on
// their own executor (never inline in cancel()); callbacks registered with on_cancel() run
// inline in the thread that cancels (or at once in the registering thread when the token is
// already cancelled).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waiters.hpp"

namespace common {

namespace detail {

struct TokenState {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  WaitList waits;
  std::uint64_t next_callback = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running_callback = 0;  // id of the callback that cancel() runs now, or 0
  std::thread::id running_thread;

  std::mutex& wait_mutex() { return mutex; }
  bool wait_ready() { return cancelled.load(); }
  WaitList& wait_list() { return waits; }
};

}  // namespace detail

// Handle of a callback registered with CancellationToken::on_cancel. Destroying it
// unregisters the callback; when the callback is running in another thread at that moment,
// the destructor waits for it to return, so whatever it touches may be freed afterwards.
class [[nodiscard]] CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(std::shared_ptr<detail::TokenState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelCallback(CancelCallback&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  CancelCallback& operator=(CancelCallback&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { reset(); }

  // Unregisters now (see the class comment).
  void reset() {
    if (!state_ || id_ == 0) {
      state_.reset();
      return;
    }
    std::unique_lock lock(state_->mutex);
    if (state_->callbacks.erase(id_) == 0 && state_->running_callback == id_ &&
        state_->running_thread != std::this_thread::get_id()) {
      state_->cv.wait(lock, [&] { return state_->running_callback != id_; });
    }
    lock.unlock();
    state_.reset();
    id_ = 0;
  }

 private:
  std::shared_ptr<detail::TokenState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

  // Idempotent. Wakes every waiter and runs every registered callback (in this thread).
  void cancel() const {
    std::vector<detail::PendingWait> waits;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.exchange(true)) return;
      state_->waits.take_all(waits);
    }
    state_->cv.notify_all();
    detail::complete_all(waits, {});
    std::unique_lock lock(state_->mutex);
    while (!state_->callbacks.empty()) {
      auto it = state_->callbacks.begin();
      auto fn = std::move(it->second);
      state_->running_callback = it->first;
      state_->running_thread = std::this_thread::get_id();
      state_->callbacks.erase(it);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A callback must not keep the others from running; its failure is its own.
      }
      lock.lock();
      state_->running_callback = 0;
      state_->cv.notify_all();
    }
  }

  bool is_cancelled() const { return state_->cancelled.load(); }

  // Completes with success once the token is cancelled (posted at once if it already is),
  // or with operation_aborted when the operation's own cancellation slot fires first.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    return detail::async_wait_on(state_, std::forward<CompletionToken>(token));
  }

  // Resumes when the token is cancelled. Honours per-operation cancellation (throws
  // operation_aborted then), so `co_await (x() || token.cancelled())` works.
  boost::asio::awaitable<void> cancelled() const {
    auto state = state_;  // the coroutine must not depend on *this staying alive
    co_await detail::async_wait_on(state, boost::asio::use_awaitable);
  }

  // Blocks the calling thread until the token is cancelled or the time is up; true when
  // cancelled. For threads outside the runtime.
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
  }

  // Runs `fn` once when the token is cancelled; at once (in this thread) when it already is.
  // The callback stays registered while the returned handle lives.
  CancelCallback on_cancel(std::function<void()> fn) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->cancelled.load()) {
        const auto id = state_->next_callback++;
        state_->callbacks.emplace(id, std::move(fn));
        return CancelCallback(state_, id);
      }
    }
    fn();
    return CancelCallback();
  }

  // True when both are copies of one token.
  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace common
