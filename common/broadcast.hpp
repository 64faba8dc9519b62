#pragma once
// A broadcast channel: every receiver gets its own copy of every value sent after it
// subscribed.
//
// The channel keeps the last `capacity` values sent in a ring, each with a sequence number;
// each receiver has its own cursor. Sending never waits: when the ring is full the oldest
// value is overwritten, and a receiver that had not taken it learns on its next receive
// exactly how many values it missed ("channel lagged by N") and then continues from the
// oldest value still held. A receive reports "channel closed" only when no sender is left and
// the receiver has taken everything still held for it.
//
// Thread-safety: Sender is copyable and every copy may be used from any thread. A Receiver
// belongs to one user at a time (one coroutine or one thread); different receivers of one
// channel may be used concurrently. Waiting coroutines are resumed on their own executor.
//
// recv() takes a value only once it resumes, so a recv() whose wait is cancelled takes
// nothing. Inside `co_await (rx.recv() || token.cancelled())` no value is lost as long as the
// coroutine runs on a strand (or a one-thread context), as every task of a run does: recv()
// checks its cancellation state before it takes a value.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async_waiters.hpp"

namespace common {

struct RecvError {
  enum class Kind { Empty, Lagged, Closed } kind = Kind::Empty;
  std::uint64_t missed = 0;  // Lagged only: the number of values this receiver lost

  // "channel empty" | "channel lagged by N" | "channel closed"
  std::string text() const {
    switch (kind) {
      case Kind::Lagged:
        return "channel lagged by " + std::to_string(missed);
      case Kind::Closed:
        return "channel closed";
      case Kind::Empty:
        break;
    }
    return "channel empty";
  }
  bool operator==(const RecvError&) const = default;
};

template <class T>
struct RecvResult {
  std::optional<T> value;  // set on success; `error` is then meaningless
  RecvError error{};
  explicit operator bool() const { return value.has_value(); }
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable cv;  // blocking receivers
  std::vector<T> ring;         // grows to `capacity`; seq s lives at ring[s % capacity]
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waits;  // coroutines of any receiver waiting for a value or the close

  std::uint64_t oldest_held() const {
    return next_seq > capacity ? next_seq - capacity : 0;
  }

  // With the mutex held: what a receiver at `cursor` gets now.
  RecvResult<T> take(std::uint64_t& cursor) {
    const auto oldest = oldest_held();
    if (cursor < oldest) {
      RecvResult<T> r;
      r.error = {RecvError::Kind::Lagged, oldest - cursor};
      cursor = oldest;
      return r;
    }
    if (cursor < next_seq) {
      RecvResult<T> r;
      r.value.emplace(ring[cursor % capacity]);
      ++cursor;
      return r;
    }
    RecvResult<T> r;
    r.error.kind = senders == 0 ? RecvError::Kind::Closed : RecvError::Kind::Empty;
    return r;
  }

  // With the mutex held: would take() give something other than Empty?
  bool ready(std::uint64_t cursor) const { return cursor != next_seq || senders == 0; }

  // With the mutex held: wakes the blocking receivers and takes the waiting coroutines out
  // of the list. The caller completes them once the mutex is released: posting to an
  // executor that is shutting down destroys the handler, and with it a coroutine whose
  // Receiver then takes this mutex.
  [[nodiscard]] std::vector<PendingWait> take_waits() {
    std::vector<PendingWait> taken;
    waits.take_all(taken);
    cv.notify_all();
    return taken;
  }
};

// Adapter that lets one receiver's cursor take part in async_wait_on.
template <class T>
struct ReceiverWait {
  std::shared_ptr<ChannelState<T>> channel;
  std::uint64_t cursor;
  std::mutex& wait_mutex() { return channel->mutex; }
  bool wait_ready() { return channel->ready(cursor); }
  WaitList& wait_list() { return channel->waits; }
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  // A receiver of no channel: every receive reports Closed.
  Receiver() = default;
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Never waits; Empty when nothing is pending.
  RecvResult<T> try_recv() {
    if (!state_) return closed();
    std::lock_guard lock(state_->mutex);
    return state_->take(cursor_);
  }

  // Waits for the next value (or Lagged / Closed). On per-operation cancellation it throws
  // boost::system::system_error(operation_aborted) and has taken nothing.
  boost::asio::awaitable<RecvResult<T>> recv() {
    if (!state_) co_return closed();
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->ready(cursor_)) co_return state_->take(cursor_);
      }
      auto wait = std::make_shared<detail::ReceiverWait<T>>(
          detail::ReceiverWait<T>{state_, cursor_});
      co_await detail::async_wait_on(wait, boost::asio::use_awaitable);
      // Woken: give way to a cancellation that arrived meanwhile rather than take a value
      // that the canceller would then throw away.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

  // Blocks the calling thread up to `timeout`; Empty on time-out. For threads outside the
  // runtime.
  RecvResult<T> recv_for(std::chrono::milliseconds timeout) {
    if (!state_) return closed();
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return state_->ready(cursor_); });
    return state_->take(cursor_);
  }

  // A new receiver of the same channel that sees only values sent from now on.
  Receiver resubscribe() const;

  bool valid() const { return state_ != nullptr; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> broadcast_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    // Called with the channel mutex held by the subscriber.
    cursor_ = state_->next_seq;
    ++state_->receivers;
  }

  static RecvResult<T> closed() {
    RecvResult<T> r;
    r.error.kind = RecvError::Kind::Closed;
    return r;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::uint64_t cursor_ = 0;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Hands a copy to every receiver subscribed now. Never waits; false (and nothing kept)
  // when there is no receiver.
  bool send(T value) const {
    if (!state_) return false;
    std::vector<detail::PendingWait> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      auto& s = *state_;
      const auto slot = static_cast<std::size_t>(s.next_seq % s.capacity);
      if (s.ring.size() < s.capacity && slot == s.ring.size()) {
        s.ring.push_back(std::move(value));
      } else {
        s.ring[slot] = std::move(value);
      }
      ++s.next_seq;
      woken = s.take_waits();
    }
    detail::complete_all(woken, {});
    return true;
  }

  // A receiver that sees only values sent after this call.
  Receiver<T> subscribe() const {
    if (!state_) return Receiver<T>();
    std::lock_guard lock(state_->mutex);
    return Receiver<T>(state_);
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> broadcast_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    acquire();
  }

  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::vector<detail::PendingWait> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->take_waits();
    }
    // The state stays alive until the waits are completed: a destroyed waiter's Receiver
    // still refers to it.
    detail::complete_all(woken, {});
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
Receiver<T> Receiver<T>::resubscribe() const {
  if (!state_) return Receiver();
  std::lock_guard lock(state_->mutex);
  return Receiver(state_);
}

// A channel keeping the last `capacity` values (at least 1) and its first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  Sender<T> tx(state);
  std::lock_guard lock(state->mutex);
  Receiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace common
