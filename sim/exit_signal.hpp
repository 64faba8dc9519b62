#pragma once
// The one way a simulator run ends: any thread asks for an exit code, the main thread waits
// for it, stops the tasks, flushes the log and returns the code. The first request wins.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace sim {

class ExitSignal {
 public:
  void request(int code) {
    {
      std::lock_guard lock(mu_);
      if (code_) return;
      code_ = code;
    }
    cv_.notify_all();
  }
  std::optional<int> code() const {
    std::lock_guard lock(mu_);
    return code_;
  }
  int wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return code_.has_value(); });
    return *code_;
  }
  // A sleep that ends early when an exit is requested; true when it did. A pause too long for
  // the clock waits until the clock's end (in effect, until an exit is requested).
  bool wait_for(std::chrono::nanoseconds d) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto deadline = d >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(d);
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return code_.has_value(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

}  // namespace sim
