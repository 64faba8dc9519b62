/*
 * Turns the command line's option texts into checked settings. check_sim_args drives the rest: it
 * reads the texts through the parsers, fills one SimParams step by step and hands it out only when
 * all checks have passed. A failure discards the partly filled settings and gives either an error
 * text or an exit code. No state is kept between calls, but the caller's telemetry callback may
 * run midway.
 */
#include "sim/params.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "common/number.hpp"
#include "p3/helpers.hpp"

namespace sim {

namespace {
constexpr std::string_view kParamsTarget = "norvoc_sim::params";
}

std::string_view decoder_type_text(SimDecoderType type) {
  switch (type) {
    case SimDecoderType::AMB: return "amb";
    case SimDecoderType::RR: return "rr";
    case SimDecoderType::RRUsbBox: return "rrusbbox";
    case SimDecoderType::Vostok: return "vostok";
  }
  // Reached only by a value outside the enum, as the switch names every kind.
  return "amb";
}

std::uint16_t decoder_type_port(SimDecoderType type) {
  switch (type) {
    case SimDecoderType::AMB: return 5403;
    case SimDecoderType::RR: return 3601;
    case SimDecoderType::RRUsbBox: return 0;
    case SimDecoderType::Vostok: return 8899;
  }
  return 0;
}

std::optional<SimDecoderType> decoder_type_from_text(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for most negative values, and a plain char holding a byte above 127
  // may be negative, so each byte goes through unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto t : {SimDecoderType::AMB, SimDecoderType::RR, SimDecoderType::RRUsbBox,
                 SimDecoderType::Vostok}) {
    if (lower == decoder_type_text(t)) return t;
  }
  return std::nullopt;
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(',', start);
    if (pos == std::string_view::npos) {
      // The last piece is added even when empty: "7," gives "7" and "", and an empty text gives
      // one empty piece, so the result always has at least one entry.
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

common::Result<Range> parse_range(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find('-', start);
    if (pos == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  // Only a text with exactly one dash is read as a range: "10-20" gives 10 to 20, while "5-5" and
  // "20-10" are refused as invalid ranges. A single number is written without a dash, so "5" gives
  // 5 to 5. A text with more dashes goes whole to the number parser below.
  if (pieces.size() == 2) {
    const auto from = common::parse_number<std::uint64_t>(pieces[0]);
    if (!from) return common::make_error("min error parse");
    const auto to = common::parse_number<std::uint64_t>(pieces[1]);
    if (!to) return common::make_error("max error parse");
    if (*from < *to) return Range{*from, *to};
    return common::make_error(fmt::format("invalid range {}-{}", *from, *to));
  }
  if (const auto n = common::parse_number<std::uint64_t>(text)) return Range{*n, *n};
  return common::make_error(fmt::format("Invalid value {}", text));
}

common::Result<std::vector<std::uint32_t>> parse_transponders(
    const std::vector<std::string>& pieces) {
  std::vector<std::uint32_t> out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) {
    const auto n = common::parse_number<std::uint32_t>(piece);
    if (!n) return common::make_error("Invalid transponder number");
    out.push_back(*n);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> ip{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stops after four digits: enough to see that a number is too long, and value stays at or
    // below 9999, so it can't overflow.
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    // A lone "0" passes; "01", "256" and an empty number don't.
    if (len == 0 || len > 3 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return ip;
}

ParamsOutcome check_sim_args(const SimArgs& a,
                             const std::function<void(std::string_view)>& start_telemetry) {
  const auto fail = [](std::string text) {
    ParamsOutcome o;
    o.error = std::move(text);
    return o;
  };
  SimParams p;

  auto numbers = parse_range(a.passing_numbers);
  if (!numbers) return fail(numbers.error());
  p.passing_numbers = *numbers;

  auto delay = parse_range(a.passing_delay);
  if (!delay) return fail(delay.error());
  p.delay_range = *delay;

  if (a.transponder) {
    auto list = parse_transponders(split_commas(*a.transponder));
    if (!list) return fail(list.error());
    p.transponders = std::move(*list);
  }
  if (a.tran_code) p.tran_codes = split_commas(*a.tran_code);
  p.utc = a.utc;

  const auto u16 = [](const std::string& text) { return common::parse_number<std::uint16_t>(text); };
  const auto hits = u16(a.hits);
  if (!hits) return fail("Invalid value of hits");
  p.hits = *hits;
  const auto strength = u16(a.strength);
  if (!strength) return fail("Invalid value of strength");
  p.strength = *strength;
  const auto startup = u16(a.startup_delay_secs);
  if (!startup) return fail("Invalid value of startup delay");
  p.startup_delay_secs = *startup;
  const auto shutdown = u16(a.shutdown_delay_secs);
  if (!shutdown) return fail("Invalid value of shutdown delay");
  p.shutdown_delay_secs = *shutdown;

  // The parsed value serves only as a check; the text itself is stored, so rr_passing_line writes
  // the id as it was typed.
  if (!p3::parse_decoder_id(a.decoder_id)) return fail("Invalid value of decoder id");
  p.decoder_id = a.decoder_id;

  // These two numbers apply only when neither option was given. With tran_code alone the list
  // stays unset, and next_passing picks no transponder.
  if (!a.transponder && !a.tran_code) p.transponders = std::vector<std::uint32_t>{123456, 87654321};

  const auto type = decoder_type_from_text(a.decoder_type);
  if (!type) {
    logs::error(kParamsTarget, "Invalid decoder type. Use AMB, RR or Vostok");
    // Ends with an exit code in place of an error text: the reason is already logged, and sim_main
    // then writes no error line.
    ParamsOutcome o;
    o.exit_code = 1;
    return o;
  }
  p.decoder_type = *type;
  logs::info(kParamsTarget, "Starting for decoder type: {} ", a.decoder_type);
  p.tcp_port = decoder_type_port(*type);

  // Passes the lower-case name, "amb" for an input of "Amb". This comes before the address check,
  // so the callback may already have run when "Invalid ip address" is returned.
  if (!a.skip_telemetry_upload && start_telemetry) start_telemetry(decoder_type_text(*type));

  if (a.my_ip) {
    p.my_ip = parse_ipv4(*a.my_ip);
    if (!p.my_ip) return fail("Invalid ip address");
  }
  p.serial_port = a.serial_port;

  ParamsOutcome o;
  o.params = std::move(p);
  return o;
}

}  // namespace sim
