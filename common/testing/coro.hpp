#pragma once
// Coroutine helpers for tests: a pause, and running one awaitable to its end.

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace norvoc_testing {

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Spawns `a` on `ioc`, runs `ioc` until it has no work left and returns what `a` returned
// (or throws what it threw).
template <class Awaitable>
auto run_on(boost::asio::io_context& ioc, Awaitable a) {
  auto fut = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace norvoc_testing
