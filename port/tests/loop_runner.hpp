#pragma once
// Runs a decoder loop coroutine on an io_context of its own thread, so the test thread can
// play the decoder with blocking calls.

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/cancellation.hpp"
#include "common/task.hpp"

namespace port::testing {

class LoopRunner {
 public:
  explicit LoopRunner(common::CancellationToken token, int threads = 1) : token_(std::move(token)), threads_(threads) {}
  ~LoopRunner() {
    token_.cancel();
    if (result_.valid()) result_.wait_for(std::chrono::seconds(10));
    io_.stop();
    for (auto& t : threads_running_) t.join();
  }

  void start(boost::asio::awaitable<common::TaskResult> loop) {
    result_ = boost::asio::co_spawn(io_, std::move(loop), boost::asio::use_future);
    for (int i = 0; i < threads_; ++i) threads_running_.emplace_back([this] { io_.run(); });
  }

  // The loop's result once it has ended within the time, else nullopt (outer: still running).
  std::optional<common::TaskResult> wait(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    if (result_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  common::CancellationToken token_;
  boost::asio::io_context io_;
  std::future<common::TaskResult> result_;
  int threads_;
  std::vector<std::thread> threads_running_;
};

}  // namespace port::testing
