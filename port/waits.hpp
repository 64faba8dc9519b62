#pragma once
// Waits of the decoder loops that also end when the run's token is cancelled. Internal to the
// port module's .cpp files (pulls in the Asio coroutine operators).

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/await.hpp"
#include "common/cancellation.hpp"

namespace port::detail {

using common::kAwait;

// False when the token was cancelled before the time was up.
inline boost::asio::awaitable<bool> pause(std::chrono::steady_clock::duration d, const common::CancellationToken& token) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  auto r = co_await (timer.async_wait(kAwait) || token.cancelled());
  co_return r.index() == 0;
}

// Writes all bytes. nullopt: the token was cancelled first; else the write's error code.
template <class Stream>
boost::asio::awaitable<std::optional<boost::system::error_code>> write_all(Stream& stream,
                                                                          const std::vector<std::uint8_t>& bytes,
                                                                          const common::CancellationToken& token) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return std::nullopt;
  auto r = co_await (boost::asio::async_write(stream, boost::asio::buffer(bytes), kAwait) || token.cancelled());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::get<0>(r));
}

}  // namespace port::detail
