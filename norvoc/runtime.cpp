/*
 * Runs one io_context on a pool of threads that stay up while idle, until shutdown stops the
 * context and joins them.
 */
#include "norvoc/runtime.hpp"

#include <algorithm>

#include "common/panic.hpp"

namespace norvoc {

std::size_t default_worker_threads() {
  // hardware_concurrency may return 0 when the count is unknown; the result is then 2.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t threads)
    : ioc_(static_cast<int>(std::max<std::size_t>(1, threads))), work_(ioc_.get_executor()) {
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
      workers_.emplace_back([this] {
        common::set_thread_name("norvoc-worker");
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (...) {
            // Only a handler outside the task set can get here; tasks catch their own.
            common::report_panic(std::current_exception());
          }
        }
      });
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread would terminate the process.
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
