#pragma once
// The answers of a RaceResult USB Timing box turned into data: its time reference line and its
// passing record lines.
//
// Box times are tick counts of the box's clock (1/256 s), which mean something only relative
// to a reference pair: a wall-clock time and the tick count that belongs to it. Log records
// carry the target norvoc::rr_box. Called from the box loop's thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "norvoc/time_sync.hpp"
#include "p3/passing.hpp"

namespace norvoc::rr_box {

// The state of one box loop.
struct BoxTimeState {
  std::optional<std::string> decoder_id;  // "A-" and a decimal number, copied into every passing
  std::uint64_t passing_counter = 0;      // number of the next passing to fetch from the box
  std::optional<std::chrono::system_clock::time_point> reference_time;
  std::uint32_t reference_ticks = 0;      // the box's tick count at reference_time; 0: not set
};

// The box's answer with every LF removed (a CR stays).
std::string without_line_feeds(std::string_view text);

// Reads "<hex seconds since 1970>;<hex ticks>" into the reference pair. A bad seconds field
// leaves reference_time as it was; a bad or missing ticks field warns and leaves the ticks.
void rr_box_set_reference(BoxTimeState& state, std::string_view line);

// The passing of one record line the box sent (without its line end). A line of 12 or 13
// fields gives one passing numbered with passing_counter, which then advances; a record older
// than the reference, or a line with another field count (warned with the line, an empty line
// included), gives none but still advances the counter: every line the box announced is one
// record of its store. Bytes that are not UTF-8 are replaced first. Times are local RFC 3339
// texts of `time`'s zone; without a reference time a record has no rtc_time.
std::optional<p3::Passing> rr_box_line_record(BoxTimeState& state, std::string_view line, const TimeSource& time);

// The passings of a text of any number of record lines, in line order, each line as
// rr_box_line_record takes it; empty lines of the text (line-end layout) are passed over.
std::vector<p3::Passing> rr_box_passing_record(BoxTimeState& state, std::string_view answer,
                                               const TimeSource& time);

// rr_box_line_record for each line the box announced (an empty one counts too), then each
// passing handed to the passing channel with the waiting send: while an output that must lose
// nothing is a full channel behind, the box loop waits here. A send that fails (no receiver
// left, or the token cancelled while waiting) is not repeated.
void rr_box_forward_passings(const std::vector<std::string>& lines, BoxTimeState& state,
                             const common::Sender<p3::Passing>& passings, const common::CancellationToken& token,
                             const TimeSource& time);

}  // namespace norvoc::rr_box
