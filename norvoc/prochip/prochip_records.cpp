/*
 * Converts the item texts of one message into passings. prochip_passing_record picks the reader
 * for the format, drops items that give nothing and stamps the message's number on the rest. Both
 * readers start from the same default passing and build a date-time text for prochip_parse_time,
 * which fills rtc_time only on success; the key=value reader relies on that to decide whether to
 * fall back to "utc".
 */
#include "norvoc/prochip/prochip_records.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "norvoc/text/date_time.hpp"
#include "norvoc/text/fields.hpp"
#include "norvoc/text/numbers.hpp"

namespace norvoc::prochip {
namespace {

constexpr std::string_view kProchipRecordsTarget = "norvoc::prochip";
// Makes the highest cut, index 37, a valid position, so the checks and substr calls in
// fixed_width_passing stay inside the item.
constexpr std::size_t kFixedWidthMin = 38;
// Field starts of a fixed-width item; a multi-byte character across one of them means the
// item is not the ASCII record it should be.
constexpr std::size_t kFixedWidthCuts[] = {7, 19, 21, 23, 24, 27, 31, 37};

p3::Passing start_passing() {
  auto p = p3::default_passing();
  p.msg = "Passing";
  return p;
}

// No id gives no number, while an id that does not parse gives 0.
std::optional<std::uint64_t> passing_number(const std::optional<std::string>& message_id) {
  if (!message_id) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(*message_id).value_or(0);
}

// UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80, while a lead byte such as
// 0xC3 gives 0xC0.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::optional<p3::Passing> fixed_width_passing(std::string_view item) {
  if (item.size() < kFixedWidthMin) {
    logs::debug(kProchipRecordsTarget, "Passing message too short {}", item.size());
    return std::nullopt;
  }
  for (const std::size_t cut : kFixedWidthCuts) {
    if (continuation_byte(item[cut])) {
      logs::debug(kProchipRecordsTarget, "Passing message not ASCII at byte {}", cut);
      return std::nullopt;
    }
  }
  auto p = start_passing();
  p.tran_code = std::string(item.substr(0, 7));
  // Bytes 7 to 18 hold the time, padded on the left, and bytes 31 to 36 the date. " 9:20:30.123"
  // with "230115" becomes "230115-9:20:30.123+00:00".
  const std::string_view time_of_day = text::trim_start(item.substr(7, 12));
  prochip_parse_time(fmt::format("{}-{}+00:00", item.substr(31, 6), time_of_day), p);
  return p;
}

// "utc": milliseconds since 1970. A negative value must be whole seconds, and the instant must
// have a four-digit year.
void utc_time(std::string_view value, p3::Passing& p) {
  const auto millis = text::parse_decimal<std::int64_t>(value);
  if (!millis) {
    logs::debug(kProchipRecordsTarget, "Can't parse UTC time");
    return;
  }
  const std::int64_t seconds = *millis / 1000;
  const std::int64_t rest = *millis % 1000;
  std::optional<std::string> rtc;
  // Division truncates toward zero, so -1500 leaves a rest of -500, which the unsigned cast would
  // turn into a huge number; -2000 leaves 0 and passes. 1673778030123 gives 1673778030 seconds and
  // 123000000 nanoseconds.
  if (rest >= 0) {
    rtc = text::format_rfc3339(text::Instant{seconds, static_cast<std::uint32_t>(rest) * 1000000u}, 0,
                               text::Fraction::Millis, text::ZeroOffset::Numeric);
  }
  if (!rtc) {
    logs::debug(kProchipRecordsTarget, "UTC time out of range {}", *millis);
    return;
  }
  p.rtc_time = std::move(*rtc);
}

std::optional<p3::Passing> key_value_passing(std::string_view item) {
  const auto map = prochip_item_map(item);
  // The returned pointers refer into map, which stays unchanged until the function returns.
  const auto get = [&](const char* key) -> const std::string* {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  auto p = start_passing();
  const auto* t = get("t");
  const auto* d = get("d");
  if (t && d) prochip_parse_time(fmt::format("{}-{}+00:00", *d, *t), p);
  if (const auto* c = get("c")) p.tran_code = *c;
  // "d" and "t" take precedence; "utc" is read only if they were missing or did not parse.
  if (const auto* utc = get("utc"); utc && !p.rtc_time) utc_time(*utc, p);
  // A bad hit count or amplitude is logged and left out, but the passing is kept.
  if (const auto* h = get("h")) {
    if (const auto hits = text::parse_decimal<std::uint16_t>(*h)) {
      p.hits = *hits;
    } else {
      logs::debug(kProchipRecordsTarget, "Invalid number in hits");
    }
  }
  if (const auto* am = get("am")) {
    if (const auto strength = text::parse_double(*am)) {
      p.strength = *strength;
    } else {
      logs::debug(kProchipRecordsTarget, "Invalid number in amplitude");
    }
  }
  if (const auto* dm = get("dm")) p.decoder_id = *dm;
  if (!p.tran_code || !p.rtc_time) {
    logs::debug(kProchipRecordsTarget, "Incomplete passing record");
    return std::nullopt;
  }
  return p;
}

}  // namespace

std::map<std::string, std::string> prochip_item_map(std::string_view item) {
  std::map<std::string, std::string> map;
  for (const std::string_view piece : text::split_at(item, '|')) {
    const auto parts = text::split_at(piece, '=');
    if (parts.size() == 2) {
      map[std::string(parts[0])] = std::string(parts[1]);
    } else {
      // "c=A|x|c=B" ends as {"": "", "c": "B"}. key_value_passing does not look up the empty key.
      map[std::string()] = std::string();
    }
  }
  return map;
}

void prochip_parse_time(std::string_view text, p3::Passing& passing) {
  // The format expects the offset that both callers append as "+00:00".
  const auto parsed = text::parse_date_time(text, "%y%m%d-%H:%M:%S%.3f%:z");
  if (!parsed) {
    logs::warn(kProchipRecordsTarget, "DT parsing error {}", parsed.error());
    return;
  }
  if (auto rtc = text::format_rfc3339(*parsed, text::Fraction::Millis, text::ZeroOffset::Numeric)) {
    passing.rtc_time = std::move(*rtc);
  } else {
    logs::warn(kProchipRecordsTarget, "DT parsing error {}", "input is out of range");
  }
}

std::vector<p3::Passing> prochip_passing_record(ProchipItemFormat format, const std::vector<std::string>& items,
                                                const std::optional<std::string>& message_id) {
  std::vector<p3::Passing> out;
  for (const auto& item : items) {
    auto p = format == ProchipItemFormat::FixedWidth ? fixed_width_passing(item) : key_value_passing(item);
    if (!p) continue;
    // All passings of a message share its number: id "42" with three usable items gives three
    // passings numbered 42.
    p->passing_number = passing_number(message_id);
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace norvoc::prochip
