#include "ws/rr_file_queue.hpp"

#include <utility>

#include <fmt/format.h>

#include "logs/log.hpp"

namespace ws {
namespace {

constexpr const char* kRrFileQueueTarget = "common";

// Runs of passing numbers named in one record, at most.
constexpr std::size_t kNamedRuns = 100;

}  // namespace

RrFileQueue::RrFileQueue(std::string path, RrFileAccess file, std::size_t capacity)
    : path_(std::move(path)), file_(std::move(file)), capacity_(capacity), drops_(kNamedRuns) {}

void RrFileQueue::add(const std::vector<p3::Passing>& passings) {
  for (const auto& p : passings) {
    if (lines_.size() >= capacity_) {
      drops_.add(p.passing_number);
      continue;
    }
    report_drops();
    lines_.push_back({p.passing_number, rr_file_line(p)});
  }
}

bool RrFileQueue::write() {
  if (lines_.empty()) return true;
  // One write for everything held: a reader sees whole lines only (apart from the rest of
  // a line that a failed write cut), and a burst costs one system call.
  std::string text;
  text.append(lines_.front().text, front_written_);
  for (std::size_t i = 1; i < lines_.size(); ++i) text += lines_[i].text;
  const std::size_t held_before = lines_.size();
  const RrAppendResult result =
      file_.append(path_, text, front_written_ > 0 ? RrJoin::Continue : RrJoin::NewLine);

  std::size_t written = result.written + front_written_;
  while (!lines_.empty() && written >= lines_.front().text.size()) {
    written -= lines_.front().text.size();
    lines_.pop_front();
  }
  front_written_ = lines_.empty() ? 0 : written;

  if (!result.error) {
    if (failing_) {
      logs::info(kRrFileQueueTarget, "RR file {} written again: {} passings that had waited are in it", path_,
                 held_before);
    }
    failing_ = false;
    return true;
  }
  if (!failing_) {
    logs::warn(kRrFileQueueTarget, "{}", *result.error);
  } else {
    logs::debug(kRrFileQueueTarget, "{}", *result.error);
  }
  failing_ = true;
  return lines_.empty();
}

void RrFileQueue::report_drops() {
  if (drops_.empty()) return;
  logs::error(kRrFileQueueTarget, "RR file {}: {} passings held, {} more not written, passing numbers {}", path_,
              capacity_, drops_.count(), drops_.text());
  drops_ = p3::PassingNumberRuns(kNamedRuns);
}

void RrFileQueue::give_up() {
  report_drops();
  if (lines_.empty()) return;
  if (front_written_ > 0) {
    // The file ends inside this line: take its start off again, so the file ends at its last
    // whole line and the next run's first line is not glued to it.
    const std::string_view tail = std::string_view(lines_.front().text).substr(0, front_written_);
    if (auto error = file_.cut_tail(path_, tail)) {
      logs::error(kRrFileQueueTarget, "{}", *error);
    } else {
      logs::debug(kRrFileQueueTarget, "RR file {}: the {} bytes written of an unfinished line are taken off again",
                  path_, tail.size());
    }
  }
  p3::PassingNumberRuns left(kNamedRuns);
  for (const auto& line : lines_) left.add(line.number);
  logs::error(kRrFileQueueTarget, "RR file {}: {} passings not written, passing numbers {}", path_, left.count(),
              left.text());
  lines_.clear();
  front_written_ = 0;
  failing_ = false;
}

}  // namespace ws
