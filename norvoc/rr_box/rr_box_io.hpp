#pragma once
// Line I/O with a RaceResult USB Timing box: write a command, read one reply line, skip to the
// end of a line, set DTR, wait for the reply line that matches an expected pattern.
//
// The box answers each command line with one or more LF-ended text lines and may send status
// lines of its own in between. Every line handed out has one trailing CR removed. Blocking
// calls on the box loop's thread; log target norvoc::rr_box::port_serial_rr.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/cancellation.hpp"
#include "common/result.hpp"
#include "norvoc/rr_box/rr_box_port.hpp"
#include "norvoc/text/pattern.hpp"
#include "norvoc/time_sync.hpp"

namespace norvoc::rr_box {

inline constexpr std::string_view kLogTarget = "norvoc::rr_box::port_serial_rr";
inline constexpr std::size_t kLineLimit = 8096;
// The error of every operation that finds the box gone (unplugged, hung up).
inline constexpr std::string_view kPortGone = "Serial port disconnected";

// The wall clock and the pauses of the box loop; tests hand in a virtual one.
struct BoxClock {
  TimeSource time;
  // Pauses for the duration; false when the token was cancelled first.
  std::function<bool(std::chrono::milliseconds, const common::CancellationToken&)> pause;
};
BoxClock system_box_clock();

// What the operations work with: the open port, the clock, the run's token.
struct BoxLink {
  BoxPort& port;
  const BoxClock& clock;
  const common::CancellationToken& token;
};

// True for the error text that says the box is gone.
inline bool port_gone(const std::string& error) { return error == kPortGone; }

// Discards whatever input is waiting on the line (logged at debug level), then writes the whole
// command (it carries its own LF). nullopt, or the error text.
std::optional<std::string> rr_box_write(BoxLink& link, std::string_view command);

// How a line read ended.
enum class BoxLineEnd {
  Delimiter,  // the delimiter came: the line is whole
  TimedOut,   // three failed reads (time-outs) before it: what was stored is all that came
  Full,       // `limit` bytes without the delimiter: the rest of the line is still to come
};

// Reads one line into `buffer` (emptied first) up to the delimiter, which is not stored, and
// removes one CR before it. Three failed reads (time-outs) end the line early; `limit` bytes
// without the delimiter end it too, and the rest arrives as the next line. Result: the bytes
// stored, or kPortGone; `end` (when given) gets how the line ended.
common::Result<std::size_t> rr_box_read_until(BoxLink& link, std::string& buffer, std::size_t limit = kLineLimit,
                                              char delimiter = '\n', BoxLineEnd* end = nullptr);

// Skips to the next LF, reading at most 9 bytes; ends at the first failed read.
void rr_box_read_line(BoxLink& link);

// Sets DTR; a failure is only logged.
void rr_box_set_dtr(BoxLink& link, bool high);

// The bytes of a line as text: bytes that are not UTF-8 (line noise) become U+FFFD, so the
// line keeps its place and the rest of it stays readable.
std::string rr_box_line_text(std::string_view bytes);

// Waits for the reply line that `expected` finds (an unanchored search), reading at most two
// lines: empty lines and status lines use up an attempt; a line ending in ";10" is the box's
// refusal. Errors: kPortGone, "Response error for <pattern>", "No response from decoder".
common::Result<std::string> rr_box_command(BoxLink& link, const text::Pattern& expected);

// rr_box_write and then rr_box_command; a write failure is returned without reading.
common::Result<std::string> rr_box_request(BoxLink& link, std::string_view command, const text::Pattern& expected);

// The command as the log shows it: every LF as "<LF>".
std::string shown_command(std::string_view command);

}  // namespace norvoc::rr_box
