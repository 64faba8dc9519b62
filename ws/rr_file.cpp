/*
 * Turns passings into semicolon-separated lines and appends them to a file, or takes a given tail
 * off such a file again. append_rr_file joins one rr_file_line per passing and hands the batch to
 * append_rr_text, which holds the file open for that one call. A passing with missing or
 * unreadable fields still yields a line, with empty or default columns. append_rr_text and
 * cut_rr_tail return errors as text, while append_rr_file logs them.
 */
#include "ws/rr_file.hpp"

#include <cmath>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "ws/append_file.hpp"
#include "port/io_error.hpp"

namespace ws {
namespace {

constexpr const char* kRrFileTarget = "common";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when text[pos..] starts with `count` digits.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  // Checked before the loop, so the indexing below stays inside the text.
  if (text.size() < pos + count) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

bool char_at(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

// A copied text column must not break the line: the separator and line breaks become blanks.
std::string column_text(const std::optional<std::string>& value) {
  if (!value) return {};
  std::string out = *value;
  for (char& c : out) {
    if (c == ';' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

// Checks the layout, not the ranges: a month of 99 passes. The time part "07:08:09.5Z" gives
// "07:08:09.500", and a text without a fraction gets ".000".
std::optional<RrDateTime> rr_date_time(std::string_view text) {
  // YYYY-MM-DD
  if (!digits_at(text, 0, 4) || !char_at(text, 4, '-') || !digits_at(text, 5, 2) ||
      !char_at(text, 7, '-') || !digits_at(text, 8, 2)) {
    return std::nullopt;
  }
  if (!(char_at(text, 10, ' ') || char_at(text, 10, 'T') || char_at(text, 10, 't'))) {
    return std::nullopt;
  }
  // HH:MM:SS
  if (!digits_at(text, 11, 2) || !char_at(text, 13, ':') || !digits_at(text, 14, 2) ||
      !char_at(text, 16, ':') || !digits_at(text, 17, 2)) {
    return std::nullopt;
  }
  std::string millis = "000";
  std::size_t pos = 19;
  if (char_at(text, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    while (pos < text.size() && is_digit(text[pos])) {
      // Digits after the third are dropped, not rounded: ".1239" gives "123", and ".5" keeps the
      // preset zeros and gives "500".
      if (pos - first < 3) millis[pos - first] = text[pos];
      ++pos;
    }
    if (pos == first) return std::nullopt;  // a point without digits
  }
  if (pos < text.size()) {
    const char c = text[pos];
    // Only the first character of a zone is looked at, and the zone is not applied to the time.
    if (c != 'Z' && c != 'z' && c != '+' && c != '-') return std::nullopt;
  }
  return RrDateTime{std::string(text.substr(0, 10)),
                    fmt::format("{}.{}", text.substr(11, 8), millis)};
}

std::uint8_t rr_strength_percent(std::optional<double> strength) {
  // A missing strength counts as 0.0, which is above -50 and so gives 100, while NaN gives 0.
  const double s = strength.value_or(0.0);
  // Range checks on the double first: the float conversion and the truncation below only
  // ever see values in [-100, -50].
  if (std::isnan(s) || s < -100.0) return 0;
  if (s > -50.0) return 100;
  const float f = static_cast<float>(s);
  // Maps -100 to 0 and -50 to 100, two percent per unit. -75 gives 50, and -60.3 gives about 79.4,
  // which the final cast truncates to 79.
  const float scaled = (f + 100.0f) * 2.0f;  // computed in single precision, within [0, 100]
  if (!(scaled >= 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(scaled);
}

std::string rr_file_line(const p3::Passing& p) {
  std::string date;
  std::string time;
  // 19 characters are a date (10), a separator (1) and HH:MM:SS (8). In each warning case date and
  // time stay empty, but the line is still written.
  if (!p.rtc_time) {
    logs::warn(kRrFileTarget, "Missing RTC time. Should we use UTC time instead?");
  } else if (p.rtc_time->size() < 19) {
    logs::warn(kRrFileTarget, "Datetime too short");
  } else if (auto dt = rr_date_time(*p.rtc_time)) {
    date = std::move(dt->date);
    time = std::move(dt->time);
  } else {
    logs::warn(kRrFileTarget, "Datetime not understood: {}", *p.rtc_time);
  }

  std::string transponder;
  // A missing transponder leaves its column empty, unlike a missing passing number or hit count,
  // which become 0.
  if (p.transponder) transponder = fmt::format("{}", *p.transponder);

  // The line has 17 columns, and the bare semicolons hold the places of the unused ones: the loop
  // id must stay the 11th and the decoder id the 17th.
  return fmt::format("{};{};{};{};;{};{};;;;{};;;;;;{}\n", p.passing_number.value_or(0),
                     transponder, date, time, p.hits.value_or(0),
                     static_cast<unsigned>(rr_strength_percent(p.strength)),
                     column_text(p.loop_id), column_text(p.decoder_id));
}

RrAppendResult append_rr_text(const std::string& path, std::string_view text, RrJoin join) {
  boost::system::error_code ec;
  AppendFile file = AppendFile::open(path, ec);
  if (!file.is_open()) {
    return {0, fmt::format("Error appending RR passing to the {}, error: {}", path,
                           port::io_display_text(ec))};
  }
  RrAppendResult result;
  boost::system::error_code err;
  // The line feed that ends a leftover line is a write of its own and is not counted in `written`,
  // which covers `text` alone. If it fails, the text is not written.
  if (join == RrJoin::NewLine && !text.empty() && file.ends_inside_line()) err = file.write_all("\n");
  if (!err) err = file.write_all(text, &result.written);
  if (err) result.error = fmt::format("Can't append to RR file {}, error {}", path, port::io_display_text(err));
  return result;
}

std::optional<std::string> cut_rr_tail(const std::string& path, std::string_view tail) {
  boost::system::error_code ec;
  // The TailCut result is not needed: a file that lacks the tail or does not exist sets no error
  // and returns nullopt like a successful cut.
  cut_file_tail(path, tail, ec);
  if (!ec) return std::nullopt;
  return fmt::format("Can't cut the unfinished line off RR file {}, error {}", path, port::io_display_text(ec));
}

void append_rr_file(const std::vector<p3::Passing>& passings, const std::string& path) {
  // One write for the whole batch: a reader sees whole lines only, and a burst costs one
  // system call instead of one per passing.
  std::string lines;
  for (const auto& p : passings) lines += rr_file_line(p);
  // An empty batch writes no text but still opens the file, which creates it when missing. A
  // failure ends as a warning and is not passed on to the caller.
  if (const auto result = append_rr_text(path, lines); result.error) {
    logs::warn(kRrFileTarget, "{}", *result.error);
  }
}

}  // namespace ws
