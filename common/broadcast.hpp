#pragma once
// A broadcast channel: every receiver gets its own copy of every value sent after it
// subscribed.
//
// The channel keeps the last `capacity` values sent in a ring, each with a sequence number;
// each receiver has its own cursor. There are two kinds of receivers:
// - a plain receiver (live outputs) never holds a sender back: when the ring is full the
//   oldest value is overwritten, and a receiver that had not taken it learns on its next
//   receive exactly how many values it missed ("channel lagged by N") and then continues
//   from the oldest value still held;
// - a durable receiver (outputs that must lose nothing) is never overwritten by the waiting
//   sends, `send_wait` and `send_blocking`: they wait while a durable receiver is a full
//   capacity behind, and go on as soon as it takes a value. The plain `send` never waits and
//   may overwrite even for a durable receiver; senders of values that must not be lost use
//   the waiting sends.
// A receive reports "channel closed" only when no sender is left (or a sender closed the
// channel) and the receiver has taken everything still held for it. Once closed, every send
// fails.
//
// Thread-safety: Sender is copyable and every copy may be used from any thread. A Receiver
// belongs to one user at a time (one coroutine or one thread); different receivers of one
// channel may be used concurrently. Waiting coroutines are resumed on their own executor.
//
// recv() takes a value only once it resumes, so a recv() whose wait is cancelled takes
// nothing; recv() also checks its cancellation state before it takes a value. Still, a value
// that recv() has taken travels back through the select of `co_await (rx.recv() || timer)`,
// and a timer that completes at that moment wins and the value is gone. Beside other events,
// wait with wait_ready() and take with try_recv(): a lost race then leaves the value in the
// channel. Likewise a send_wait() whose wait is cancelled has sent nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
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
#include "common/cancellation.hpp"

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
  bool closed = false;  // closed for sending by Sender::close()
  WaitList waits;       // coroutines of any receiver waiting for a value or the close
  // Durable receivers: id -> cursor, kept up to date by their receives.
  std::map<std::uint64_t, std::uint64_t> durable;
  std::uint64_t next_durable_id = 1;
  std::condition_variable send_cv;  // blocking senders waiting for room
  WaitList send_waits;              // coroutines waiting for room

  std::uint64_t oldest_held() const {
    return next_seq > capacity ? next_seq - capacity : 0;
  }

  bool shut() const { return senders == 0 || closed; }

  // With the mutex held: can a value be sent without overwriting one that a durable
  // receiver has not taken?
  bool has_room() const {
    for (const auto& [id, cursor] : durable) {
      if (next_seq - cursor >= capacity) return false;
    }
    return true;
  }

  // With the mutex held: would a waiting send stop waiting now?
  bool send_ready() const { return receivers == 0 || closed || has_room(); }

  // With the mutex held: appends a value (overwriting the oldest when the ring is full) and
  // takes the waits of the receivers to complete.
  [[nodiscard]] std::vector<PendingWait> push(T value) {
    const auto slot = static_cast<std::size_t>(next_seq % capacity);
    if (ring.size() < capacity && slot == ring.size()) {
      ring.push_back(std::move(value));
    } else {
      ring[slot] = std::move(value);
    }
    ++next_seq;
    return take_waits();
  }

  // With the mutex held: wakes the waiting senders. The caller completes the returned
  // waits once the mutex is released.
  void wake_senders(std::vector<PendingWait>& out) {
    send_waits.take_all(out);
    send_cv.notify_all();
  }

  // With the mutex held: a durable receiver moved its cursor; wakes the senders when that
  // made room.
  void durable_moved(std::uint64_t id, std::uint64_t cursor, std::vector<PendingWait>& out) {
    durable[id] = cursor;
    if (!send_waits.empty() && has_room()) wake_senders(out);
    if (has_room()) send_cv.notify_all();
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
    r.error.kind = shut() ? RecvError::Kind::Closed : RecvError::Kind::Empty;
    return r;
  }

  // With the mutex held: what a receiver gets now, keeping a durable receiver's cursor
  // known to the senders (id 0: a plain receiver).
  RecvResult<T> take(std::uint64_t& cursor, std::uint64_t durable_id, std::vector<PendingWait>& woken) {
    auto r = take(cursor);
    if (durable_id != 0 && r) durable_moved(durable_id, cursor, woken);
    return r;
  }

  // With the mutex held: would take() give something other than Empty?
  bool ready(std::uint64_t cursor) const { return cursor != next_seq || shut(); }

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

// Adapter that lets a waiting send take part in async_wait_on.
template <class T>
struct SendWait {
  std::shared_ptr<ChannelState<T>> channel;
  std::mutex& wait_mutex() { return channel->mutex; }
  bool wait_ready() { return channel->send_ready(); }
  WaitList& wait_list() { return channel->send_waits; }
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
      : state_(std::move(other.state_)),
        cursor_(other.cursor_),
        durable_id_(std::exchange(other.durable_id_, 0)),
        ready_wait_(std::move(other.ready_wait_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
      durable_id_ = std::exchange(other.durable_id_, 0);
      ready_wait_ = std::move(other.ready_wait_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Never waits; Empty when nothing is pending.
  RecvResult<T> try_recv() {
    if (!state_) return closed();
    std::vector<detail::PendingWait> woken;
    RecvResult<T> r;
    {
      std::lock_guard lock(state_->mutex);
      r = state_->take(cursor_, durable_id_, woken);
    }
    detail::complete_all(woken, {});
    return r;
  }

  // Appends to `out` up to `max` values that are waiting now, in order; never waits. Stops
  // before a gap or the close, which the next receive then reports. Returns the number taken.
  std::size_t take_ready(std::vector<T>& out, std::size_t max) {
    if (!state_ || max == 0) return 0;
    std::vector<detail::PendingWait> woken;
    std::size_t taken = 0;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (cursor_ < s.oldest_held()) return 0;
      while (taken < max && cursor_ < s.next_seq) {
        out.push_back(s.ring[cursor_ % s.capacity]);
        ++cursor_;
        ++taken;
      }
      if (taken > 0 && durable_id_ != 0) s.durable_moved(durable_id_, cursor_, woken);
    }
    detail::complete_all(woken, {});
    return taken;
  }

  // How many values are waiting for this receiver (more than the capacity: it has lagged).
  std::uint64_t backlog() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->next_seq - cursor_;
  }

  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  bool durable() const { return durable_id_ != 0; }

  // Waits for the next value (or Lagged / Closed). On per-operation cancellation it throws
  // boost::system::system_error(operation_aborted) and has taken nothing.
  boost::asio::awaitable<RecvResult<T>> recv() {
    if (!state_) co_return closed();
    for (;;) {
      {
        std::vector<detail::PendingWait> woken;
        std::optional<RecvResult<T>> r;
        {
          std::lock_guard lock(state_->mutex);
          if (state_->ready(cursor_)) r = state_->take(cursor_, durable_id_, woken);
        }
        detail::complete_all(woken, {});
        if (r) co_return std::move(*r);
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

  // Waits (suspending the coroutine) until try_recv() would give something other than
  // Empty: a value, a lag or the channel's end. Takes nothing, so it can lose a race against
  // a timer or the token without losing a value.
  boost::asio::awaitable<void> wait_ready() {
    if (!state_) co_return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ready(cursor_)) co_return;
    }
    auto wait = std::make_shared<detail::ReceiverWait<T>>(detail::ReceiverWait<T>{state_, cursor_});
    co_await detail::async_wait_on(wait, boost::asio::use_awaitable);
  }

  // wait_ready() as a plain asynchronous operation, completion void(error_code): success
  // once try_recv() would give something other than Empty, operation_aborted when the
  // cancellation slot bound to `token` fires first. A loop that has its own reasons to stop
  // waiting (a time limit, a client to close) wakes it through that slot, rather than racing
  // the wait against other awaitables. One wait at a time per receiver.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    if (!ready_wait_) {
      // A receiver of no channel waits on a channel that has no sender: ready at once.
      ready_wait_ = std::make_shared<detail::ReceiverWait<T>>(detail::ReceiverWait<T>{
          state_ ? state_ : std::make_shared<detail::ChannelState<T>>(1), cursor_});
    }
    ready_wait_->cursor = cursor_;
    // The receiver keeps the wait's owner alive, so that a cancellation can still find it.
    return detail::async_wait_on(ready_wait_, std::forward<CompletionToken>(token));
  }

  // Blocks the calling thread up to `timeout`; Empty on time-out. For threads outside the
  // runtime.
  RecvResult<T> recv_for(std::chrono::milliseconds timeout) {
    if (!state_) return closed();
    std::vector<detail::PendingWait> woken;
    RecvResult<T> r;
    {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait_for(lock, timeout, [&] { return state_->ready(cursor_); });
      r = state_->take(cursor_, durable_id_, woken);
    }
    detail::complete_all(woken, {});
    return r;
  }

  // A new receiver of the same channel that sees only values sent from now on.
  Receiver resubscribe() const;

  bool valid() const { return state_ != nullptr; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> broadcast_channel(std::size_t capacity);
  Receiver(std::shared_ptr<detail::ChannelState<T>> state, bool durable)
      : state_(std::move(state)) {
    // Called with the channel mutex held by the subscriber.
    cursor_ = state_->next_seq;
    ++state_->receivers;
    if (durable) {
      durable_id_ = state_->next_durable_id++;
      state_->durable[durable_id_] = cursor_;
    }
  }

  static RecvResult<T> closed() {
    RecvResult<T> r;
    r.error.kind = RecvError::Kind::Closed;
    return r;
  }

  void release() {
    if (!state_) return;
    std::vector<detail::PendingWait> woken;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
      if (durable_id_ != 0) {
        state_->durable.erase(durable_id_);
        durable_id_ = 0;
      }
      // A sender may have waited for this receiver (room, or no receiver left).
      state_->wake_senders(woken);
    }
    detail::complete_all(woken, {});
    state_.reset();
    ready_wait_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::uint64_t cursor_ = 0;
  std::uint64_t durable_id_ = 0;  // 0: a plain receiver
  std::shared_ptr<detail::ReceiverWait<T>> ready_wait_;  // async_wait_ready's, made at its first use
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

  // Hands a copy to every receiver subscribed now. Never waits, and so may overwrite a
  // value that a durable receiver has not taken; false (and nothing kept) when there is no
  // receiver or the channel is closed.
  bool send(T value) const {
    if (!state_) return false;
    std::vector<detail::PendingWait> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0 || state_->closed) return false;
      woken = state_->push(std::move(value));
    }
    detail::complete_all(woken, {});
    return true;
  }

  // Like send() for several values at once, in their order: a receiver woken by the first
  // finds all of them waiting, so it can take them in one go.
  bool send_all(std::vector<T>& values) const {
    if (!state_) return false;
    std::vector<detail::PendingWait> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0 || state_->closed) return false;
      for (auto& value : values) {
        auto waits = state_->push(std::move(value));
        woken.insert(woken.end(), std::make_move_iterator(waits.begin()), std::make_move_iterator(waits.end()));
      }
    }
    detail::complete_all(woken, {});
    return true;
  }

  // Like send(), but first waits (suspending the coroutine) while a durable receiver is a
  // full capacity behind. false when there is no receiver or the channel is closed. On
  // per-operation cancellation it throws boost::system::system_error(operation_aborted)
  // and has sent nothing.
  boost::asio::awaitable<bool> send_wait(T value) const {
    if (!state_) co_return false;
    for (;;) {
      std::vector<detail::PendingWait> woken;
      bool sent = false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0 || state_->closed) co_return false;
        if (state_->has_room()) {
          woken = state_->push(std::move(value));
          sent = true;
        }
      }
      if (sent) {
        detail::complete_all(woken, {});
        co_return true;
      }
      auto wait = std::make_shared<detail::SendWait<T>>(detail::SendWait<T>{state_});
      co_await detail::async_wait_on(wait, boost::asio::use_awaitable);
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

  // Like send_wait() for a thread outside the runtime: blocks while a durable receiver is a
  // full capacity behind. false (nothing sent) when there is no receiver, the channel is
  // closed, or `token` is cancelled while it waits.
  bool send_blocking(T value, const CancellationToken& token) const {
    if (!state_) return false;
    std::vector<detail::PendingWait> woken;
    {
      std::unique_lock lock(state_->mutex);
      for (;;) {
        if (state_->receivers == 0 || state_->closed) return false;
        if (state_->has_room()) break;
        if (token.is_cancelled()) return false;
        // The token has no hook into this wait; look at it a few times a second.
        state_->send_cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      woken = state_->push(std::move(value));
    }
    detail::complete_all(woken, {});
    return true;
  }

  // Closes the channel for sending: every later send fails, receivers take what is still
  // held and then get Closed, waiting senders give up.
  void close() const {
    if (!state_) return;
    std::vector<detail::PendingWait> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      woken = state_->take_waits();
      state_->wake_senders(woken);
    }
    detail::complete_all(woken, {});
  }

  // A receiver that sees only values sent after this call.
  Receiver<T> subscribe() const {
    if (!state_) return Receiver<T>();
    std::lock_guard lock(state_->mutex);
    return Receiver<T>(state_, false);
  }

  // A durable receiver (see the top of this file) that sees only values sent after this call.
  Receiver<T> subscribe_durable() const {
    if (!state_) return Receiver<T>();
    std::lock_guard lock(state_->mutex);
    return Receiver<T>(state_, true);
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
      if (--state_->senders == 0) {
        woken = state_->take_waits();
        state_->wake_senders(woken);
      }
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
  return Receiver(state_, false);
}

// A channel keeping the last `capacity` values (at least 1) and its first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  Sender<T> tx(state);
  std::lock_guard lock(state->mutex);
  Receiver<T> rx(state, false);
  return {std::move(tx), std::move(rx)};
}

}  // namespace common
