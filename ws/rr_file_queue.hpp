#pragma once
// What the RaceResult file output has not written yet, and the retries that write it.
//
// A file that can't be written for a while (held open with a write lock by another program
// on Windows, a folder that does not exist yet, a full disk) loses nothing: the lines of the
// passings that could not be written are kept, in order, and written as soon as the file
// takes them again, before anything newer. A write that got only part of the text out is
// continued where it stopped, so every line reaches the file exactly once; until then a
// reader sees that line cut (for about the retry interval). At give-up a line still cut is
// taken off the file again: a line is in the file whole or not at all. The first line of
// every write starts a new line in a file whose last line a crash left unended.
//
// Bounded: once `capacity` lines are held, newer passings are dropped for the file alone;
// each run of drops gives one error record with their count and passing numbers.
//
// Log records (target "common"): the first failure of a run of failures is one warning
// with its cause (the texts of append_rr_text); later failures of the run are debug
// records; an info record once the file takes the held lines again.
// Not thread-safe: the RaceResult-file task owns it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p3/number_runs.hpp"
#include "p3/passing.hpp"
#include "ws/rr_file.hpp"

namespace ws {

// Appends text to the file at a path (append_rr_text, or a fake in tests).
using RrAppend = std::function<RrAppendResult(const std::string& path, std::string_view text, RrJoin join)>;
// Takes the start of a cut line off the end of the file (cut_rr_tail, or a fake in tests).
using RrCutTail = std::function<std::optional<std::string>(const std::string& path, std::string_view tail)>;

// The RaceResult file as the queue uses it: the real file unless a test says otherwise.
struct RrFileAccess {
  RrAppend append = append_rr_text;
  RrCutTail cut_tail = cut_rr_tail;
};

class RrFileQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 50000;

  RrFileQueue(std::string path, RrFileAccess file, std::size_t capacity = kDefaultCapacity);

  // Makes the lines of `passings` (rr_file_line logs its warnings now, once per passing)
  // and queues them behind what is held; past the capacity they are dropped.
  void add(const std::vector<p3::Passing>& passings);

  // Writes everything held in one append; true when nothing is held any more.
  bool write();

  std::size_t held() const { return lines_.size(); }
  // The last write failed (and something is held).
  bool failing() const { return failing_; }

  // At the end of the output: a line still cut in the file is taken off again (an error
  // record when that fails), one error record names every passing still held, the report of
  // a run of drops not yet made; afterwards nothing is held.
  void give_up();

 private:
  struct Line {
    std::optional<std::uint64_t> number;
    std::string text;
  };

  void report_drops();

  std::string path_;
  RrFileAccess file_;
  std::size_t capacity_;
  std::deque<Line> lines_;
  std::size_t front_written_ = 0;  // bytes of the first line already in the file
  bool failing_ = false;
  p3::PassingNumberRuns drops_;
};

}  // namespace ws
