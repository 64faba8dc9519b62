/*
 * Turns the box's text answers into a time reference and into passings. The reference line fills
 * BoxTimeState with a wall-clock time and a tick count, and each record line is then dated by its
 * tick distance from that pair. Both public ways of reading records end in record_line, which also
 * moves the shared passing_counter. The reference has to be set before records are read, or their
 * passings carry no time.
 */
#include "norvoc/rr_box/rr_box_records.hpp"

#include <limits>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "norvoc/text/date_time.hpp"
#include "norvoc/text/fields.hpp"
#include "norvoc/text/line_assembler.hpp"
#include "norvoc/text/numbers.hpp"
#include "norvoc/text/utf8.hpp"

namespace norvoc::rr_box {
namespace {

constexpr std::string_view kRrBoxRecordsTarget = "norvoc::rr_box";
constexpr std::uint64_t kTicksPerSecond = 256;

// The instant of a passing `ticks` after the reference, in whole milliseconds. Integer
// arithmetic: a difference of up to 2^32 ticks times 1000 stays far inside 64 bits, so no
// millisecond is lost however long the box runs.
std::optional<std::string> passing_time(const BoxTimeState& state, std::uint32_t ticks, const TimeSource& time) {
  if (!state.reference_time) return std::nullopt;
  // The caller has ruled out ticks below the reference, so the unsigned difference cannot wrap.
  // From reference 256 to ticks 641 is 385 ticks: 385000 / 256 gives 1503 ms, the fraction
  // dropped.
  const std::uint64_t millis = std::uint64_t(ticks - state.reference_ticks) * 1000 / kTicksPerSecond;
  const auto base = text::instant_from_time_point(*state.reference_time);
  // Two parts of a second can add up to more than one; the next statement carries it. 900000000 ns
  // plus 503 ms makes 1403000000, so one second moves over and 403000000 ns stay.
  std::uint64_t nanos = base.nanos + (millis % 1000) * 1000000u;
  text::Instant at{base.seconds + static_cast<std::int64_t>(millis / 1000 + nanos / 1000000000u),
                   static_cast<std::uint32_t>(nanos % 1000000000u)};
  return text::format_local_rfc3339(at, time, text::Fraction::Shortest, text::ZeroOffset::Numeric);
}

// The loop id: the box's 0-based loop number plus one (255 wraps to 0); "1" when unreadable.
std::string loop_id(std::string_view field) {
  const auto loop = text::parse_hex<std::uint8_t>(field);
  if (!loop) return "1";
  return std::to_string(static_cast<std::uint8_t>(*loop + 1));
}

// Each way out advances passing_counter exactly once, which keeps it in step with the box's store
// even when no passing results.
std::optional<p3::Passing> record_line(BoxTimeState& state, std::string_view line, const TimeSource& time) {
  logs::debug(kRrBoxRecordsTarget, ">>> {}", line);
  const auto f = text::split_at(line, ';');
  // This check also guards the indexing below, which reaches f[8].
  if (f.size() != 12 && f.size() != 13) {
    // Still one record of the box's store: counting it keeps the numbers of the lines after it
    // and keeps the last line from being fetched a second time.
    logs::warn(kRrBoxRecordsTarget, "Invalid number of fields in passing msg, skipped: {}", line);
    ++state.passing_counter;
    return std::nullopt;
  }
  if (state.reference_ticks == 0) logs::error(kRrBoxRecordsTarget, "Timestamp not initialized");

  auto p = p3::default_passing();
  p.msg = "PASSING";
  if (const auto ticks = text::parse_hex<std::uint32_t>(f[2])) {
    // A smaller count would wrap in the subtraction: 256 against a reference of 512 would become
    // 4294967040 ticks, some 194 days ahead.
    if (*ticks < state.reference_ticks) {
      logs::error(kRrBoxRecordsTarget, "Invalid local TS {} vs passing TS {}, skip passing", state.reference_ticks, *ticks);
      ++state.passing_counter;
      return std::nullopt;
    }
    p.rtc_time = passing_time(state, *ticks, time);
  }
  p.decoder_id = state.decoder_id;
  p.passing_number = state.passing_counter;
  p.tran_code = std::string(f[0]);
  p.hits = text::parse_decimal<std::uint16_t>(f[3]).value_or(0);
  p.strength = text::parse_double(f[4]).value_or(0.0);
  // Hexadecimal tenths: "21" is 33 and gives 3.3.
  p.voltage = text::parse_hex<std::uint8_t>(f[5]).value_or(0) / 10.0;
  p.temperature = text::parse_hex<std::int8_t>(f[6]).value_or(0);
  p.resend = f[7] == "1";
  p.loop_id = loop_id(f[8]);
  ++state.passing_counter;
  return p;
}

}  // namespace

std::string without_line_feeds(std::string_view text) {
  std::string out(text);
  std::erase(out, '\n');
  return out;
}

void rr_box_set_reference(BoxTimeState& state, std::string_view line) {
  const std::string text = without_line_feeds(line);
  const auto fields = text::split_at(text, ';');
  // A wrong field count only warns: a line with the seconds alone still sets reference_time.
  if (fields.size() != 2) logs::warn(kRrBoxRecordsTarget, "Invalid response {}", text);

  if (const auto seconds = text::parse_hex<std::uint64_t>(fields[0])) {
    // Larger values would turn negative in the cast to a signed count.
    if (*seconds <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (const auto at = text::time_point_from_instant(text::Instant{static_cast<std::int64_t>(*seconds), 0})) {
        state.reference_time = *at;
        logs::debug(kRrBoxRecordsTarget, "Ref time saved {}", *seconds);
      }
    }
  }
  const auto ticks = fields.size() > 1 ? text::parse_hex<std::uint32_t>(fields[1])
                                       : text::NumberResult<std::uint32_t>(text::NumberError::Empty);
  if (ticks) {
    state.reference_ticks = *ticks;
    logs::debug(kRrBoxRecordsTarget, "TS set to {}", *ticks);
  } else {
    logs::warn(kRrBoxRecordsTarget, "Can't parse decoders timestamp {}", text);
  }
}

std::optional<p3::Passing> rr_box_line_record(BoxTimeState& state, std::string_view line, const TimeSource& time) {
  return record_line(state, text::decode_utf8_lossy(line), time);
}

std::vector<p3::Passing> rr_box_passing_record(BoxTimeState& state, std::string_view answer,
                                               const TimeSource& time) {
  const std::string decoded = text::decode_utf8_lossy(answer);
  std::vector<p3::Passing> out;
  for (const auto line : text::split_lines(decoded)) {
    // An empty line must not reach record_line, which would count it as a record and shift the
    // numbers of the lines after it.
    if (line.empty()) continue;
    if (auto p = record_line(state, line, time)) out.push_back(std::move(*p));
  }
  return out;
}

void rr_box_forward_passings(const std::vector<std::string>& lines, BoxTimeState& state,
                             const common::Sender<p3::Passing>& passings, const common::CancellationToken& token,
                             const TimeSource& time) {
  for (const auto& line : lines) {
    // The counter has moved before the send, so a failed send does not bring the record back.
    // After a cancel the remaining lines are still read and counted.
    if (auto p = rr_box_line_record(state, line, time)) (void)passings.send_blocking(std::move(*p), token);
  }
}

}  // namespace norvoc::rr_box
