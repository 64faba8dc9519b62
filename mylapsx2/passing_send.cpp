#include "mylapsx2/passing_send.hpp"

namespace mylapsx2 {

bool send_passing_blocking(const common::Sender<p3::Passing>& sender, p3::Passing passing,
                           const common::CancellationToken& token) {
  (void)token;
  return sender.send(std::move(passing));
}

boost::asio::awaitable<bool> send_passing_wait(const common::Sender<p3::Passing>& sender,
                                               p3::Passing passing,
                                               const common::CancellationToken& token) {
  (void)token;
  co_return sender.send(std::move(passing));
}

}  // namespace mylapsx2
