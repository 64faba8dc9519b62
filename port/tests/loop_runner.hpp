#pragma once
// Runs a decoder loop coroutine on an io_context of its own thread, so the test thread can
// play the decoder with blocking calls.

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/cancellation.hpp"
#include "common/task.hpp"

namespace port::testing {

class LoopRunner {
 public:
  explicit LoopRunner(common::CancellationToken token) : token_(std::move(token)) {}
  ~LoopRunner() {
    token_.cancel();
    if (result_.valid()) result_.wait_for(std::chrono::seconds(10));
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(boost::asio::awaitable<common::TaskResult> loop) {
    result_ = boost::asio::co_spawn(io_, std::move(loop), boost::asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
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
  std::thread thread_;
};

}  // namespace port::testing
