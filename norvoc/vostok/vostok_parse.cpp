/*
 * Received bytes are assembled into lines, and a line that splits into exactly nine fields becomes
 * a passing; the others yield nothing. A number that can't be read doesn't discard its passing:
 * the field is left empty, or 0 for the passing number. The unfinished line in lines_ is what
 * carries over between parse calls, so new_connection must come before the first bytes of a new
 * connection.
 */
#include "norvoc/vostok/vostok_parse.hpp"

#include <string>

#include "logs/log.hpp"
#include "norvoc/text/fields.hpp"
#include "norvoc/text/numbers.hpp"
#include "norvoc/text/utf8.hpp"

namespace norvoc::vostok {
namespace {

constexpr std::string_view kVostokParseTarget = "norvoc::vostok";
constexpr std::size_t kPassingFields = 9;

// The magnitude of a signed decimal number; 0 when the text is not one. The most negative
// 64-bit number has a magnitude one above the largest positive one, which still fits.
std::uint64_t magnitude_or_zero(std::string_view text) {
  const auto n = text::parse_decimal<std::int64_t>(text);
  if (!n) return 0;
  const auto v = static_cast<std::uint64_t>(*n);
  // Subtracting in unsigned arithmetic avoids negating the signed value, which would overflow for
  // the most negative number; -5 gives 5.
  return *n < 0 ? std::uint64_t{0} - v : v;
}

template <class T>
std::optional<T> optional_number(text::NumberResult<T> r) {
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

std::optional<p3::Passing> vostok_parse_line(std::string_view raw) {
  const std::string decoded = text::decode_utf8_lossy(raw);
  std::string_view line = decoded;
  // A leading 0x01 goes before trimming, otherwise it would stay attached to the first field.
  if (!line.empty() && line.front() == '\x01') line.remove_prefix(1);
  line = text::trim(line);
  logs::debug(kVostokParseTarget, ">>>{}", line);
  if (line.empty()) {
    logs::debug(kVostokParseTarget, "Message too short");
    return std::nullopt;
  }
  const auto fields = text::split_white_space(line);
  if (fields.size() != kPassingFields) {
    logs::debug(kVostokParseTarget, "Message not passing, elements, skipping");
    return std::nullopt;
  }
  auto p = p3::default_passing();
  // Fields 0, 1, 7 and 8 are not read, so their content can't reject a line.
  p.passing_number = magnitude_or_zero(fields[2]);
  p.transponder = optional_number(text::parse_decimal<std::uint32_t>(fields[3]));
  p.rtc_time = std::string(fields[4]);
  p.hits = optional_number(text::parse_decimal<std::uint16_t>(fields[5]));
  p.strength = optional_number(text::parse_double(fields[6]));
  return p;
}

VostokParser::VostokParser() : lines_(std::string(kVostokParseTarget)) {}

p3::DecoderOutput VostokParser::parse(std::span<const std::uint8_t> bytes) {
  p3::DecoderOutput out;
  for (const auto& line : lines_.feed(bytes)) {
    if (auto p = vostok_parse_line(line)) out.passings.push_back(std::move(*p));
  }
  return out;
}

void VostokParser::new_connection() { lines_.reset(); }

}  // namespace norvoc::vostok
