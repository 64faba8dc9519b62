#include "norvoc/rr/rr_passing.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "norvoc/text/date_time.hpp"
#include "norvoc/text/numbers.hpp"

namespace norvoc::rr {
namespace {

constexpr std::string_view kWallClockFormat = "%Y-%m-%d %H:%M:%S%.3f";
constexpr std::string_view kNoTime = "1970-01-01T00:00:00.000Z";

// Field positions of a line that starts with the passing number.
enum Field : std::size_t {
  kNumber = 0,
  kCode = 1,
  kDate = 2,
  kTime = 3,
  kHits = 5,
  kRssi = 6,
  kLoop = 10,
  kResend = 11,
  kVoltage = 13,
  kTemperature = 14,
  kDecoderId = 16,
};

// Voltage as the decoder writes it, read with its points taken out: "3.1" gives 31.0. Stored
// data relies on this scale, so it stays.
double voltage_value(std::string_view text) {
  std::string digits(text);
  std::erase(digits, '.');
  return text::parse_double(digits).value_or(0.0);
}

}  // namespace

std::string rr_passing_time(std::string_view date, std::string_view time_of_day, const TimeSource& time) {
  std::string day(date);
  if (date.find("0000") != std::string_view::npos) {
    const auto now = text::local_now(time);
    const auto today = text::civil_of(now.at, now.offset_seconds);
    day = fmt::format("{}-{}-{}", today.year, today.month, today.day);
  }
  // Read without an offset, as the wall-clock reading it is; then placed with the offset in
  // force at that reading, so a passing read across a daylight-saving change keeps its instant.
  const auto wall_clock = text::parse_date_time(fmt::format("{} {}", day, time_of_day), kWallClockFormat);
  if (!wall_clock) return std::string(kNoTime);
  const auto at = text::from_local_wall_clock(wall_clock->at, time);
  auto written = text::format_rfc3339(at, text::Fraction::Millis, text::ZeroOffset::Z);
  return written ? std::move(*written) : std::string(kNoTime);
}

p3::Passing rr_passing(const std::vector<std::string_view>& fields, const TimeSource& time) {
  const std::size_t shift = !fields.empty() && fields[0] == "#P" ? 1 : 0;
  const auto field = [&](std::size_t at) -> std::optional<std::string_view> {
    if (at + shift >= fields.size()) return std::nullopt;
    return fields[at + shift];
  };
  // Present in every passing line (it has at least kPassingFieldsMin fields).
  const auto must = [&](std::size_t at) { return field(at).value_or(std::string_view()); };

  auto p = p3::default_passing();
  p.passing_number = text::parse_decimal<std::uint64_t>(must(kNumber)).value_or(0);
  p.tran_code = std::string(must(kCode));
  p.rtc_time = rr_passing_time(must(kDate), must(kTime), time);
  p.hits = text::parse_decimal<std::uint16_t>(must(kHits)).value_or(0);
  p.strength = static_cast<double>(text::parse_float(must(kRssi)).value_or(0.0f));
  if (const auto v = field(kLoop)) p.loop_id = std::string(*v);
  if (const auto v = field(kResend)) p.resend = *v == "1";
  if (const auto v = field(kVoltage)) p.voltage = voltage_value(*v);
  if (const auto v = field(kTemperature)) p.temperature = text::parse_decimal<std::int8_t>(*v).value_or(0);
  if (const auto v = field(kDecoderId)) p.decoder_id = std::string(*v);
  return p;
}

}  // namespace norvoc::rr
