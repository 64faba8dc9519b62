#pragma once
// How an output reads its receiver of the passing channel, around a stop.
//
// A stop (the run's token cancelled) does not end an output at once: the decoder task may
// still be sending the rest of its last read, held back by a durable output that is a full
// channel behind. So an output goes on taking what arrives until the channel is closed (the
// run closes it once the passing source has ended: nothing more can come), for at most
// `stop_limit` after it first saw the cancellation. An idle channel is no sign of the end.
//
// Not thread-safe: one coroutine uses it, on a strand or a one-thread context (see
// broadcast.hpp: no value is lost to a cancelled wait then).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"

namespace common {

// How long a stop may take, from the cancellation of the run's token: the outputs take the
// passings that still arrive, the database stores what it holds, WebSocket clients get what
// was queued for them, all within this time.
inline constexpr std::chrono::milliseconds kStopLimit{10000};

template <class T>
class OutputReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Next {
    Values,     // values were appended to the caller's list
    Gap,        // a sender overwrote values not yet taken; missed() tells how many
    Closed,     // the channel is closed and everything in it taken
    StopLimit,  // stopping, and the stop limit passed before the channel closed
    Wake,       // the caller's wake-up time came, nothing arrived
  };

  OutputReceiver(Receiver<T> rx, CancellationToken token,
                 std::chrono::milliseconds stop_limit = kStopLimit)
      : rx_(std::move(rx)), token_(std::move(token)), stop_limit_(stop_limit) {}

  // Appends what is waiting (at least one value, at most `max`) to `out`, or reports why
  // not. Waits while nothing is waiting: for a value, for the cancellation, for `wake_at`
  // when given and, once stopping, for the stop limit.
  boost::asio::awaitable<Next> next(std::vector<T>& out, std::size_t max,
                                    std::optional<Clock::time_point> wake_at = std::nullopt) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      see_cancellation();
      if (deadline_ && Clock::now() >= *deadline_) co_return Next::StopLimit;
      if (auto done = take(rx_.try_recv(), out, max)) co_return *done;
      if (wake_at && Clock::now() >= *wake_at) co_return Next::Wake;

      std::optional<Clock::time_point> until = wake_at;
      if (deadline_ && (!until || *deadline_ < *until)) until = deadline_;
      // Waits for readiness only; the next round takes what is there. A receive that lost
      // the race against the timer or the token would lose the value it had taken.
      if (!deadline_ && !until) {
        co_await (rx_.wait_ready() || token_.cancelled());
      } else if (!deadline_) {
        co_await (rx_.wait_ready() || token_.cancelled() || sleep_until(*until));
      } else {
        co_await (rx_.wait_ready() || sleep_until(*until));
      }
    }
  }

  // The cancellation has been seen: the output is taking its last passings.
  bool stopping() const { return deadline_.has_value(); }
  // When the stop limit ends, once stopping.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // The size of the last gap.
  std::uint64_t missed() const { return missed_; }
  std::chrono::milliseconds stop_limit() const { return stop_limit_; }
  const Receiver<T>& receiver() const { return rx_; }

 private:
  void see_cancellation() {
    if (!deadline_ && token_.is_cancelled()) deadline_ = Clock::now() + stop_limit_;
  }

  // What one receive gives the caller; nullopt: the channel is empty.
  std::optional<Next> take(RecvResult<T> r, std::vector<T>& out, std::size_t max) {
    if (r) {
      out.push_back(std::move(*r.value));
      if (max > 1) rx_.take_ready(out, max - 1);
      return Next::Values;
    }
    switch (r.error.kind) {
      case RecvError::Kind::Lagged:
        missed_ = r.error.missed;
        return Next::Gap;
      case RecvError::Kind::Closed:
        // The run cancels its token before it closes the channel.
        see_cancellation();
        return Next::Closed;
      case RecvError::Kind::Empty:
        break;
    }
    return std::nullopt;
  }

  static boost::asio::awaitable<void> sleep_until(Clock::time_point at) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  Receiver<T> rx_;
  CancellationToken token_;
  std::chrono::milliseconds stop_limit_;
  std::optional<Clock::time_point> deadline_;
  std::uint64_t missed_ = 0;
};

}  // namespace common
