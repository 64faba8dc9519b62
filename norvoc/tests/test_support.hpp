/*
 * Builds passings with predictable values and polls for conditions that other tasks or threads
 * bring about, either by suspending a coroutine or by blocking a thread.
 */
#pragma once
// Small helpers shared by the converter-core tests.

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p3/passing.hpp"

namespace norvoc::testing_support {

// The transponder follows from the number, so passing(7) carries 1007 and rows can be told apart
// by either field.
inline p3::Passing passing(std::uint64_t number) {
  auto p = p3::default_passing();
  p.passing_number = number;
  p.transponder = 1000 + static_cast<std::uint32_t>(number);
  return p;
}

// Suspends until `cond` holds, checking every millisecond; false after `limit`.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> cond,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The timer uses the awaiting coroutine's own executor, so other work there can go on between
  // checks.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!cond()) {
    // Looked at only after the condition has failed, so a condition that holds gives true even
    // past the deadline.
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Blocking form for threads.
inline bool eventually_blocking(const std::function<bool()>& cond,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // A steady clock keeps the limit right if the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace norvoc::testing_support
