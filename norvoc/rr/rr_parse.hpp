#pragma once
// The RaceResult TCP protocol: after the set-up commands the decoder answers them and then
// pushes one ";"-separated text line per passing. The parser logs what the replies say, notes
// whether the decoder is in operation mode, and turns every passing line into a Passing. It
// never answers the decoder.
//
// Log records carry the target norvoc::rr. One RrParser per decoder task, used by one task at
// a time; the local clock and offset come from the TimeSource.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "norvoc/text/line_assembler.hpp"
#include "norvoc/time_sync.hpp"
#include "p3/lib.hpp"

namespace norvoc::rr {

// What the decoder task remembers about its decoder, across reconnects.
struct RrSessionState {
  std::optional<bool> operation_mode;  // true once a "GETMODE;OPERATION..." reply was seen
  bool mode_tested = false;            // set at the first line that is no recognised reply
  bool operator==(const RrSessionState&) const = default;
};

// Handles one line (without its line end; the bytes as received, decoded here with every
// invalid UTF-8 sequence replaced): a reply to a set-up command is logged, a passing line
// gives its Passing.
std::optional<p3::Passing> rr_handle_line(RrSessionState& state, std::string_view line,
                                          const TimeSource& time = system_time_source());

// The stream of one decoder task: lines are put back together across reads, so a line cut by
// a read boundary is handled once, whole, and its pieces never count as lines of their own.
class RrParser {
 public:
  explicit RrParser(TimeSource time = system_time_source());

  // The passings of the lines these bytes complete, in line order; never any reply bytes.
  p3::DecoderOutput parse(std::span<const std::uint8_t> bytes);

  // The connection was replaced: an unfinished line of the old one is dropped, while the
  // session state carries on.
  void new_connection();

  const RrSessionState& state() const { return state_; }

 private:
  TimeSource time_;
  RrSessionState state_;
  text::LineAssembler lines_;
};

}  // namespace norvoc::rr
