#pragma once
#include <vector>

#include "p3/passing.hpp"

namespace common {

// Logs ">>> " and the compact JSON of each passing, in order, at info under target "common".
void log_passing_json(const std::vector<p3::Passing>& passings);

}  // namespace common
