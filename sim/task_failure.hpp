#pragma once
// Completion handler for a spawned task: an exception that escapes it ends that task alone and
// is written as one error record with target "panic".

#include <exception>
#include <string>

#include "logs/log.hpp"

namespace sim {

inline auto task_failure_logger(std::string task) {
  return [task = std::move(task)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logs::error("panic", "task '{}' failed: {}", task, ex.what());
    } catch (...) {
      logs::error("panic", "task '{}' failed: unknown exception", task);
    }
  };
}

}  // namespace sim
