#include "mylapsx2/passing_send.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace mylapsx2 {

bool send_passing_blocking(const common::Sender<p3::Passing>& sender, p3::Passing passing,
                           const common::CancellationToken& token) {
  return sender.send_blocking(std::move(passing), token);
}

boost::asio::awaitable<bool> send_passing_wait(const common::Sender<p3::Passing>& sender,
                                               p3::Passing passing,
                                               const common::CancellationToken& token) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The cancellation aborts only the wait: a passing is either sent whole or not at all.
  auto sent = co_await (sender.send_wait(std::move(passing)) || token.cancelled());
  co_return sent.index() == 0 && std::get<0>(sent);
}

}  // namespace mylapsx2
