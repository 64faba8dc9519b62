#pragma once
#include <optional>
#include <string>

namespace common {

// How a task of a run ends: nullopt on success, else its error text. A task that throws
// (the "panic") ends with the exception instead, which whoever joins the task sees.
using TaskResult = std::optional<std::string>;

}  // namespace common
