// Local date-time texts ("2025-08-02 10:20:30.123") to epoch milliseconds.

#include <cstdint>
#include <string>

#include "logs/log.hpp"
#include "p3/bridge.hpp"
#include "p3/convertors.hpp"
#include "p3/local_time.hpp"

namespace p3 {
namespace {

constexpr std::string_view kTimeTextTarget = "p3";
// Limits the year in both directions. The reader accepts nine digits after a sign, and a year of
// 999999999 would overflow 64 bits once turned into milliseconds.
constexpr std::int64_t kMaxYear = 262143;

// Holds numbers as read, not yet checked: month 13 or day 0 can stand here until in_range has
// refused them. The millisecond stays 0 when the text has no fraction.
struct LocalDateTime {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned millisecond = 0;
};

// Reads "Y-m-d H:M:S[.fraction]": year of up to four digits, or a sign and digits; one or two
// digits for the other numbers; a fraction of one or more digits, below milliseconds dropped.
// The whole text must be used up. Errors are short descriptions for the log.
class Reader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader. The position only moves
  // forward, so one reader serves for one read.
  explicit Reader(std::string_view text) : text_(text) {}

  // Returns null on success, otherwise a string literal that stays valid after the reader is gone.
  // On failure t may be partly filled and must not be used.
  const char* read(LocalDateTime& t) {
    std::int64_t year = 0;
    bool negative = false;
    if (!at_end() && (peek() == '+' || peek() == '-')) {
      negative = peek() == '-';
      ++pos_;
      if (auto e = number(1, 9, year)) return e;
    } else if (auto e = number(1, 4, year)) {
      // After four digits the next character must be the separator, so "12025-01-01" fails on its
      // fifth digit; longer years need a sign.
      return e;
    }
    t.year = negative ? -year : year;
    std::int64_t v = 0;
    unsigned* parts[] = {&t.month, &t.day, &t.hour, &t.minute, &t.second};
    const char separators[] = {'-', '-', ' ', ':', ':'};
    for (int i = 0; i < 5; ++i) {
      if (auto e = literal(separators[i])) return e;
      if (auto e = number(1, 2, v)) return e;
      *parts[i] = static_cast<unsigned>(v);
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      std::size_t digits = 0;
      unsigned millis = 0;
      while (!at_end() && is_digit(peek())) {
        // Digits after the third are counted but not added, which cuts off instead of rounding:
        // ".1239" gives 123.
        if (digits < 3) millis = millis * 10 + static_cast<unsigned>(peek() - '0');
        ++digits;
        ++pos_;
      }
      if (digits == 0) return at_end() ? kShort : kInvalid;
      // Scales short fractions up to milliseconds: ".5" is read as 5 and becomes 500, ".05" is
      // read as 5 with two digits and becomes 50.
      for (std::size_t d = digits; d < 3; ++d) millis *= 10;
      t.millisecond = millis;
    }
    if (!at_end()) return "trailing input";
    return nullptr;
  }

  static constexpr const char* kShort = "premature end of input";
  static constexpr const char* kInvalid = "input contains invalid characters";

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Callers check at_end first; there is no bounds check here.
  char peek() const { return text_[pos_]; }

  const char* literal(char c) {
    if (at_end()) return kShort;
    if (peek() != c) return kInvalid;
    ++pos_;
    return nullptr;
  }

  // Stops at max_digits even if more digits follow, leaving them to fail in the next step. At most
  // nine digits are asked for, so out cannot overflow.
  const char* number(std::size_t min_digits, std::size_t max_digits, std::int64_t& out) {
    std::size_t digits = 0;
    out = 0;
    while (digits < max_digits && !at_end() && is_digit(peek())) {
      out = out * 10 + (peek() - '0');
      ++digits;
      ++pos_;
    }
    if (digits >= min_digits) return nullptr;
    return at_end() ? kShort : kInvalid;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool in_range(const LocalDateTime& t) {
  if (t.year < -kMaxYear || t.year > kMaxYear) return false;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return false;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  // Finds days that the month lacks by going to a day count and back: 2025-02-30 returns as
  // 2025-03-02, so the month differs. The checks above must come first, as they bound what is
  // passed in.
  const CivilDate back = civil_from_days(days_from_civil(t.year, t.month, t.day));
  return back.year == t.year && back.month == t.month && back.day == t.day;  // 2025-02-30
}

}  // namespace

std::string time_text_to_millis(std::string_view text) {
  LocalDateTime t;
  const char* error = Reader(text).read(t);
  if (error == nullptr && !in_range(t)) error = "input is out of range";
  if (error != nullptr) {
    // The log entry is what tells a failure from a real result of "0", which 1970-01-01 00:00:00
    // UTC also gives.
    logs::error(kTimeTextTarget, "{}", error);
    return "0";
  }
  const std::int64_t local_seconds = days_from_civil(t.year, t.month, t.day) * 86400 +
                                     t.hour * 3600 + t.minute * 60 + t.second;
  const std::int64_t utc_seconds = local_to_unix_seconds(local_seconds);
  // Milliseconds are added last and count forward even before 1970: 23:59:59.999 on 1969-12-31 UTC
  // is -1 * 1000 + 999 = -1.
  return std::to_string(utc_seconds * 1000 + t.millisecond);
}

}  // namespace p3
