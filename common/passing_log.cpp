#include "common/passing_log.hpp"

#include "logs/log.hpp"

namespace common {

void log_passing_json(const std::vector<p3::Passing>& passings) {
  for (const auto& p : passings) {
    std::string text;
    try {
      text = p3::passing_to_json_text(p);
    } catch (const std::exception&) {
      continue;  // a passing whose JSON can't be made is skipped without a record
    }
    logs::info("common", ">>> {}", text);
  }
}

}  // namespace common
