#include "norvoc/rr_box/rr_box_cycle.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "norvoc/text/fields.hpp"
#include "norvoc/text/numbers.hpp"

namespace norvoc::rr_box {
namespace {

constexpr auto kCyclePause = std::chrono::seconds(1);
constexpr std::uint32_t kAdjustEvery = 100;
constexpr std::uint32_t kMaxReferenceHours = 24;
// Buffers of a record line read past the first before it counts as noise without an end.
constexpr int kOverlongLineChunks = 8;

const text::Pattern& adjust_ack() {
  static const text::Pattern p("EPOCHREFADJ1D;00.*");
  return p;
}
const text::Pattern& info_ack() {
  static const text::Pattern p("PASSINGINFOGET;00.*");
  return p;
}
const text::Pattern& counts_line() {
  static const text::Pattern p("[0-9]*;[0-9]*");
  return p;
}
const text::Pattern& get_ack() {
  static const text::Pattern p("PASSINGGET;.*");
  return p;
}

// The box's reference is more than a day old: it moves it on by one day and answers with the
// new pair, which replaces ours. Failures other than a lost box only warn; the adjustment is
// asked for again at the next 100th cycle.
std::optional<std::string> adjust_reference(BoxLink& link, BoxTimeState& state) {
  logs::info(kLogTarget, "Running more than 24 hours, resetting timestamp");
  auto ack = rr_box_request(link, "EPOCHREFADJ1D\n", adjust_ack());
  if (!ack) {
    if (port_gone(ack.error())) return ack.error();
    logs::warn(kLogTarget, "Can't move the decoder time reference: {}", ack.error());
    return std::nullopt;
  }
  auto line = rr_box_command(link, counts_line());
  if (!line) {
    if (port_gone(line.error())) return line.error();
    logs::warn(kLogTarget, "Can't read the moved decoder time reference: {}", line.error());
    return std::nullopt;
  }
  rr_box_read_line(link);
  rr_box_set_reference(state, *line);
  return std::nullopt;
}

// One record line the box announced, whole: nullopt when it did not come whole (no byte
// before the time-outs, or cut short by them), so that neither it nor a line after it is
// counted and the next fetch asks for it again; kPortGone as the error. A line longer than
// the buffer is read to its end and counts as one (bad) record; bytes without any line end
// (line noise) are not read for ever.
common::Result<std::optional<std::string>> read_record_line(BoxLink& link) {
  std::string line;
  BoxLineEnd end = BoxLineEnd::Delimiter;
  auto n = rr_box_read_until(link, line, kLineLimit, '\n', &end);
  if (!n) return common::make_error(n.error());
  std::string rest;
  for (int chunk = 0; end == BoxLineEnd::Full; ++chunk) {
    if (chunk == kOverlongLineChunks || link.token.is_cancelled()) {
      logs::warn(kLogTarget, "Passing line without a line end after {} bytes, asked for again at the next poll",
                 (chunk + 1) * kLineLimit);
      return std::optional<std::string>();
    }
    auto more = rr_box_read_until(link, rest, kLineLimit, '\n', &end);
    if (!more) return common::make_error(more.error());
  }
  if (end == BoxLineEnd::TimedOut) {
    if (!line.empty()) {
      logs::warn(kLogTarget, "Passing line cut short after {} bytes, asked for again at the next poll: {}", line.size(),
                 rr_box_line_text(line));
    }
    return std::optional<std::string>();
  }
  logs::debug(kLogTarget, ">>> {} / {}", line.size(), rr_box_line_text(line));
  return std::optional<std::string>(std::move(line));
}

// Fetches the passings from passing_counter on. nullopt unless the box is gone.
std::optional<std::string> fetch(BoxLink& link, BoxTimeState& state, const common::Sender<p3::Passing>& passings) {
  const std::string command = passing_get_command(state.passing_counter);
  auto first = rr_box_request(link, command, get_ack());
  if (!first) return port_gone(first.error()) ? std::optional(first.error()) : std::nullopt;

  if (*first == "PASSINGGET;10") {
    auto line = rr_box_command(link, counts_line());
    if (!line && port_gone(line.error())) return line.error();
    const std::string text = line ? *line : std::string();
    const auto fields = text::split_at(text, ';');
    if (fields.size() == 2) {
      state.passing_counter = text::parse_hex<std::uint64_t>(fields[0]).value_or(0);
      logs::info(kLogTarget, "Wrong passing number `{}`, resetting to {}", shown_command(command),
                 state.passing_counter);
    }
    rr_box_read_line(link);
    return std::nullopt;
  }

  auto count_line = rr_box_command(link, counts_line());
  if (!count_line) return port_gone(count_line.error()) ? std::optional(count_line.error()) : std::nullopt;
  logs::debug(kLogTarget, ">>> {}", *count_line);
  const auto fields = text::split_at(*count_line, ';');
  std::string count_text = fields.size() > 1 ? std::string(fields[1]) : std::string();
  std::erase(count_text, '\r');
  const auto count = text::parse_hex<std::uint32_t>(count_text);
  if (!count) {
    logs::warn(kLogTarget, "Invalid passing count `{}` / ParseIntError {{ kind: {} }}", count_text,
               text::number_error_kind(count.error()));
  }

  // Every line the box announced is one record, an empty one too: counting them all keeps
  // each record's number and leaves the box's next line (a status line, say) unread. A count
  // the box did not mean (a corrupt line) must not keep the loop reading: the first line that
  // does not come ends the fetch, and so does the token.
  std::vector<std::string> lines;
  std::optional<std::string> gone;
  for (std::uint32_t i = 0; i < count.value_or(0); ++i) {
    if (link.token.is_cancelled()) break;
    auto line = read_record_line(link);
    if (!line) {
      gone = line.error();
      break;
    }
    if (!*line) break;
    lines.push_back(std::move(**line));
  }
  rr_box_forward_passings(lines, state, passings, link.token, link.clock.time);
  if (gone) return gone;
  rr_box_read_line(link);
  return std::nullopt;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> rr_box_passing_counts(std::string_view line) {
  const auto fields = text::split_at(line, ';');
  const auto count = [&](std::size_t i) {
    return i < fields.size() ? text::parse_hex<std::uint32_t>(fields[i]).value_or(0) : 0u;
  };
  return {count(1), count(0)};
}

std::uint32_t rr_box_hours_since_reference(const std::optional<std::chrono::system_clock::time_point>& reference,
                                           std::chrono::system_clock::time_point now) {
  if (!reference) {
    logs::warn(kLogTarget, "Invalid duration calculation from None sync_time");
    return 0;
  }
  if (now < *reference) return 0;
  const auto hours = std::chrono::duration_cast<std::chrono::seconds>(now - *reference).count() / 3600;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(hours, std::numeric_limits<std::uint32_t>::max()));
}

std::string passing_get_command(std::uint64_t counter) { return fmt::format("PASSINGGET;{:02X}\n", counter); }

std::optional<common::TaskResult> rr_box_cycle(BoxLink& link, CycleState& cycle, BoxTimeState& state,
                                               const common::Sender<p3::Passing>& passings) {
  if (link.token.is_cancelled()) return common::TaskResult{};

  ++cycle.cycle;
  if (cycle.cycle % kAdjustEvery == 0) {
    cycle.hours = rr_box_hours_since_reference(state.reference_time, link.clock.time.now());
    logs::debug(kLogTarget, "Running hours {}", cycle.hours);
    if (cycle.hours > kMaxReferenceHours) {
      if (auto gone = adjust_reference(link, state)) return common::TaskResult(std::move(*gone));
    }
  }

  auto ack = rr_box_request(link, "PASSINGINFOGET\n", info_ack());
  if (!ack) {
    if (port_gone(ack.error())) return common::TaskResult(ack.error());
    logs::warn(kLogTarget, "Can't get decoders passing");
  } else {
    auto counts = rr_box_command(link, counts_line());
    if (!counts) return common::TaskResult(counts.error());
    rr_box_read_line(link);
    const auto [b, a] = rr_box_passing_counts(*counts);
    logs::debug(kLogTarget, "counts {} > {}", b, a);
    const std::uint32_t total = a + b;  // the box counts in 32 bits
    if (state.passing_counter < total) {
      logs::debug(kLogTarget, "New passing ready");
      if (auto gone = fetch(link, state, passings)) return common::TaskResult(std::move(*gone));
    }
  }
  link.clock.pause(kCyclePause, link.token);
  return std::nullopt;
}

}  // namespace norvoc::rr_box
