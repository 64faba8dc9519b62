#pragma once
// The one place where the X2 converter puts a passing on the passing channel. The send
// holds the sender back while a receiver that must lose nothing (the database task) is a
// whole channel behind, rather than overwrite a passing it has not stored yet.

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "p3/passing.hpp"

namespace mylapsx2 {

// For the thread that pumps the SDK: blocks while the channel is full for a durable
// receiver. False (nothing sent) when the channel has no receiver or the token is cancelled
// during the wait.
bool send_passing_blocking(const common::Sender<p3::Passing>& sender, p3::Passing passing,
                           const common::CancellationToken& token);

// For a task of the runtime: the same, waiting asynchronously.
boost::asio::awaitable<bool> send_passing_wait(const common::Sender<p3::Passing>& sender,
                                               p3::Passing passing,
                                               const common::CancellationToken& token);

}  // namespace mylapsx2
