#pragma once
// Completion handler for a spawned task: an exception that escapes it ends that task alone and
// is reported through the panic hook in force (one error record with target "panic").

#include <exception>

#include "common/panic.hpp"

namespace sim {

inline auto task_failure_logger() {
  return [](std::exception_ptr e) {
    if (e) common::report_panic(e);
  };
}

}  // namespace sim
