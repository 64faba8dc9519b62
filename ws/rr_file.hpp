#pragma once
// The RaceResult file output: every passing becomes one line of 17 semicolon-separated
// columns appended to a plain text file, so timing software can import the file while the
// race runs. Stateless; every call opens and closes the file, so the file may be read,
// moved or rotated between calls. What could not be written is kept and written later by
// RrFileQueue (rr_file_queue.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p3/passing.hpp"

namespace ws {

// The outcome of one append: how many bytes of the text reached the file, and when not all
// of them did, the warning text that says why (target "common": "Error appending RR
// passing to the <path>, error: <os error>" when the file can't be opened, "Can't append to
// RR file <path>, error <os error>" when a write fails).
struct RrAppendResult {
  std::size_t written = 0;
  std::optional<std::string> error;
};

// Where the text of an append goes among the file's lines.
enum class RrJoin {
  // The text starts a line: a file whose last byte is not a line end (a line left cut by a
  // crash or a power cut) gets one first, so that line and the text's first stay apart.
  NewLine,
  // The text is the rest of the file's last line, cut part-way by a write that failed.
  Continue,
};

// Opens the file at `path` for appending (created when missing, never truncated), writes
// `text` in one write and closes it again. `written` counts the bytes of `text` only (not a
// line end put before it). Logs nothing.
RrAppendResult append_rr_text(const std::string& path, std::string_view text, RrJoin join = RrJoin::NewLine);

// Takes `tail`, the start of a line that a write cut part-way, off the end of the file again,
// so the file ends at its last whole line. A file that does not end with those bytes (moved,
// replaced, written by someone else) is left alone. nullopt, or the warning text
// "Can't cut the unfinished line off RR file <path>, error <os error>".
std::optional<std::string> cut_rr_tail(const std::string& path, std::string_view tail);

// Appends one line per passing, in list order, to the file at `path` (created when
// missing, never truncated). The lines go out in one write, so a reader never sees half
// a line. Never fails towards the caller: every problem is a warning under target "common".
void append_rr_file(const std::vector<p3::Passing>& passings, const std::string& path);

// The line of one passing, line feed included, e.g.
// "12;1234567;2024-05-01;12:34:56.789;;7;100;;;;;;;;;;0A1B2C\n".
// Logs the warnings about a missing or unreadable time (target "common").
std::string rr_file_line(const p3::Passing& passing);

// Date column "YYYY-MM-DD" and time column "HH:MM:SS.mmm" of a passing time.
struct RrDateTime {
  std::string date;
  std::string time;
  bool operator==(const RrDateTime&) const = default;
};

// Reads "YYYY-MM-DD", a blank or "T", "HH:MM:SS", an optional "." with one or more
// fraction digits, then the end of the text, "Z" or a numeric offset (not looked at).
// The fraction is cut or padded to three digits (".000" without one). nullopt when the
// text has another form.
std::optional<RrDateTime> rr_date_time(std::string_view text);

// Signal strength as a percentage: below -100 gives 0, above -50 gives 100, in between
// (strength + 100) * 2 truncated; absent counts as 0 (so 100), not-a-number gives 0.
std::uint8_t rr_strength_percent(std::optional<double> strength);

}  // namespace ws
