#pragma once
// Passing numbers as a short text for log records: "1-3,7,none", the numbers in the order
// given, consecutive runs joined; at most `max_runs` runs are named, then ",... (N more)".

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace p3 {

class PassingNumberRuns {
 public:
  explicit PassingNumberRuns(std::size_t max_runs = std::numeric_limits<std::size_t>::max())
      : max_runs_(max_runs) {}
  void add(std::optional<std::uint64_t> number);
  std::string text() const;
  std::uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Run {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
  };
  std::size_t max_runs_;
  std::vector<Run> runs_;
  std::uint64_t count_ = 0;
  std::uint64_t unnamed_ = 0;  // numbers past max_runs_
};

}  // namespace p3
