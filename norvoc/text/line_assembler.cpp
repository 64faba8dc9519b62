/*
 * Turns reads of any size into whole lines through one kept tail and one dropping flag. Each read
 * is cut at its LFs: the first piece completes the tail, and what follows the last LF becomes the
 * new tail. While the flag is set the tail is empty, and bytes are skipped until an LF clears it.
 */
#include "norvoc/text/line_assembler.hpp"

#include <utility>

#include "logs/log.hpp"

namespace norvoc::text {
namespace {

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineAssembler::LineAssembler(std::string log_target, std::size_t cap)
    : log_target_(std::move(log_target)), cap_(cap == 0 ? 1 : cap) {}

void LineAssembler::reset() {
  if (!partial_.empty()) {
    logs::debug(log_target_, "Unfinished line of {} bytes dropped with its connection", partial_.size());
  }
  partial_.clear();
  dropping_ = false;
}

std::optional<std::string> LineAssembler::finish() {
  // Cleared before the early return, so a line being dropped when the stream ends has no effect on
  // later input.
  const bool dropping = std::exchange(dropping_, false);
  if (partial_.empty() || dropping) return std::nullopt;
  std::string line(without_cr(partial_));
  partial_.clear();
  return line;
}

void LineAssembler::append_partial(std::string_view bytes) {
  if (dropping_) return;
  if (partial_.size() + bytes.size() > cap_) {
    logs::warn(log_target_, "Line longer than {} bytes without a line end, dropping it ({} bytes so far)", cap_,
               partial_.size() + bytes.size());
    partial_.clear();
    // Clearing alone may keep the capacity; this asks for the memory back.
    partial_.shrink_to_fit();
    dropping_ = true;
    return;
  }
  partial_.append(bytes);
}

std::vector<std::string> LineAssembler::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      append_partial(bytes);
      break;
    }
    const std::string_view head = bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
    if (dropping_) {
      dropping_ = false;  // the overlong line ends here; nothing of it is handed out
      continue;
    }
    // A CR still counts toward the cap here. With cap 4, "abc" kept and "de" before the LF make 5,
    // so the line goes. Its LF is already consumed, so the flag stays false.
    if (partial_.size() + head.size() > cap_) {
      logs::warn(log_target_, "Line longer than {} bytes without a line end, dropping it ({} bytes)", cap_,
                 partial_.size() + head.size());
      partial_.clear();
      continue;
    }
    if (partial_.empty()) {
      lines.emplace_back(without_cr(head));
    } else {
      partial_.append(head);
      lines.emplace_back(without_cr(partial_));
      partial_.clear();
    }
  }
  return lines;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      // No CR is removed here, unlike in finish(): "a\r\nb\r" gives "a" and "b\r".
      lines.push_back(text);
      break;
    }
    lines.push_back(without_cr(text.substr(0, lf)));
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace norvoc::text
