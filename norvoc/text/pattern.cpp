/*
 * Wraps one compiled RE2 expression for searching and for pulling out capture groups as owned
 * strings.
 */
#include "norvoc/text/pattern.hpp"

#include <stdexcept>

#include <re2/re2.h>

namespace norvoc::text {

Pattern::Pattern(std::string_view pattern) : text_(pattern) {
  RE2::Options options;
  // The error reaches the caller in the exception below, so RE2 need not log it too.
  options.set_log_errors(false);
  re_ = std::make_unique<re2::RE2>(re2::StringPiece(text_.data(), text_.size()), options);
  if (!re_->ok()) throw std::invalid_argument("invalid pattern " + text_ + ": " + re_->error());
}

// Defined here, where RE2 is a complete type: the header only forward-declares it, and unique_ptr
// needs the full type to delete it.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::found_in(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<std::vector<std::string>> Pattern::captures(std::string_view text) const {
  const int n = re_->NumberOfCapturingGroups();
  // Slot 0 takes the whole match, so group i sits at index i and the copying starts at 1.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n) + 1);
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups.data(),
                  n + 1)) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.emplace_back(groups[static_cast<std::size_t>(i)].data() ? std::string(groups[static_cast<std::size_t>(i)]) : std::string());
  return out;
}

}  // namespace norvoc::text
