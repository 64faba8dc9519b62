#pragma once
// Regular expressions of the text dialects, on RE2: linear time in the length of the line, so
// an 8 KiB line of garbage costs microseconds, never a stack overflow.
//
// RE2 syntax (close to POSIX ERE and Perl without back-references); texts are UTF-8. A
// Pattern is built once (a bad pattern is a programming error: std::invalid_argument) and is
// then immutable and safe to share between threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace norvoc::text {

class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // True when the pattern matches somewhere in the text (unanchored; "^" anchors it).
  bool found_in(std::string_view text) const;
  // The capture groups of the first match (empty text for a group that took no part), or
  // nullopt when there is no match.
  std::optional<std::vector<std::string>> captures(std::string_view text) const;
  // The pattern as written.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace norvoc::text
