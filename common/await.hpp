#pragma once
// The completion token of coroutines that look at errors themselves: an error comes back in
// the result tuple, not as an exception.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace common
