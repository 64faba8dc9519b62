#include "norvoc/runtime.hpp"

#include <algorithm>

#include "logs/log.hpp"

namespace norvoc {

std::size_t default_worker_threads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t threads)
    : ioc_(static_cast<int>(std::max<std::size_t>(1, threads))), work_(ioc_.get_executor()) {
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
      workers_.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (const std::exception& e) {
            // Only a handler outside the task set can get here; tasks catch their own.
            logs::error("panic", "worker thread: {}", e.what());
          } catch (...) {
            logs::error("panic", "worker thread: unknown exception");
          }
        }
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  ioc_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace norvoc
