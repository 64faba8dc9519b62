/*
 * Gathers passing numbers into runs as they arrive and writes them as short text. Only the latest
 * run can grow, so the order of arrival decides what is joined.
 */
#include "p3/number_runs.hpp"

#include <fmt/format.h>

namespace p3 {
namespace {

std::string number_text(const std::optional<std::uint64_t>& n) {
  return n ? std::to_string(*n) : std::string("none");
}

}  // namespace

void PassingNumberRuns::add(std::optional<std::uint64_t> number) {
  ++count_;
  if (!runs_.empty()) {
    Run& last = runs_.back();
    // An absent number never joins a run, so two in a row read "none,none".
    if (number && last.last && *last.last + 1 == *number) {
      last.last = number;
      return;
    }
  }
  if (runs_.size() >= max_runs_) {
    ++unnamed_;
    return;
  }
  runs_.push_back({number, number});
}

std::string PassingNumberRuns::text() const {
  std::string out;
  for (const auto& run : runs_) {
    if (!out.empty()) out += ',';
    out += number_text(run.first);
    if (run.first != run.last) out += '-' + number_text(run.last);
  }
  if (unnamed_ > 0) out += fmt::format(",... ({} more)", unnamed_);
  return out;
}

}  // namespace p3
