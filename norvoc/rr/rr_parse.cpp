/*
 * Turns the bytes of a decoder's connection into passings. Bytes go through the line assembler,
 * and each completed line is tried first as a set-up reply and only then as a passing line.
 * Replies end in log records or in the session state, which outlives a change of connection. The
 * first line that is no reply also settles, once per session, whether to warn about the operation
 * mode.
 */
#include "norvoc/rr/rr_parse.hpp"

#include <string>

#include "logs/log.hpp"
#include "norvoc/rr/rr_passing.hpp"
#include "norvoc/text/fields.hpp"
#include "norvoc/text/pattern.hpp"
#include "norvoc/text/utf8.hpp"

namespace norvoc::rr {
namespace {

constexpr std::string_view kRrParseTarget = "norvoc::rr";

// The replies to the set-up commands, tried in this order.
struct Replies {
  text::Pattern protocol{"^SETPROTOCOL;(.*)"};
  text::Pattern operation_mode{"^GETMODE;OPERATION(.*)"};
  // Demands two semicolons, which is what lets decoder_time read fields 1 and 2 without checking
  // the count.
  text::Pattern time{"^GETTIME;(.*);(.*)"};
  text::Pattern push{"^SETPUSHPASSINGS;(.*)"};
  text::Pattern status{"^GETSTATUS;(.*)"};
};

const Replies& replies() {
  static const Replies r;
  return r;
}

// Without a semicolon, find gives npos, npos + 1 wraps to 0 and the whole line comes back.
std::string_view after_first_semicolon(std::string_view line) { return line.substr(line.find(';') + 1); }

void decoder_time(std::string_view line) {
  const auto fields = text::split_at(line, ';');
  logs::info(kRrParseTarget, "Decoder time: {} {}", fields[1], fields[2]);
  if (fields[1].starts_with("0000")) logs::error(kRrParseTarget, "Decoder has no time set");
}

void push_mode(std::string_view answer) {
  logs::debug(kRrParseTarget, "setpushmode response {}", answer);
  if (answer == "ERROR") {
    logs::warn(kRrParseTarget, "PUSH mode not enabled. Restart NORVOC");
  } else if (answer.starts_with("1;")) {
    // The semicolon counts: "1;0" is accepted, a bare "1" falls through to the warning.
    logs::debug(kRrParseTarget, "Push mode enabled");
  } else {
    logs::warn(kRrParseTarget, "Invalid response for set push mode; connection might be invalid");
  }
}

// True when the line is a reply to one of the set-up commands (handled here).
bool handle_reply(RrSessionState& state, std::string_view line) {
  const auto& r = replies();
  if (r.protocol.found_in(line)) return true;
  if (r.operation_mode.found_in(line)) {
    state.operation_mode = true;
    return true;
  }
  if (r.time.found_in(line)) {
    decoder_time(line);
    return true;
  }
  if (r.push.found_in(line)) {
    push_mode(after_first_semicolon(line));
    return true;
  }
  if (r.status.found_in(line)) {
    logs::debug(kRrParseTarget, "getstatus response {}", after_first_semicolon(line));
    return true;
  }
  return false;
}

}  // namespace

std::optional<p3::Passing> rr_handle_line(RrSessionState& state, std::string_view raw, const TimeSource& time) {
  if (raw.empty()) return std::nullopt;
  // Owns the text that the field views below point into, so it has to live until rr_passing has
  // copied them.
  const std::string line = text::decode_utf8_lossy(raw);
  logs::debug(kRrParseTarget, ">>> {}", line);
  if (line.size() < 2) {
    logs::debug(kRrParseTarget, "message too short");
    return std::nullopt;
  }
  if (handle_reply(state, line)) return std::nullopt;
  // Comes before the field count, so an unknown line uses up the one check too. An operation mode
  // never reported (nullopt) warns as well.
  if (!state.mode_tested) {
    if (state.operation_mode != true) logs::warn(kRrParseTarget, "Operation mode not activated");
    state.mode_tested = true;
  }
  const auto fields = text::split_at(line, ';');
  if (fields.size() < kPassingFieldsMin) {
    logs::debug(kRrParseTarget, "Unknown message: {}", line);
    return std::nullopt;
  }
  return rr_passing(fields, time);
}

RrParser::RrParser(TimeSource time) : time_(std::move(time)), lines_(std::string(kRrParseTarget)) {}

p3::DecoderOutput RrParser::parse(std::span<const std::uint8_t> bytes) {
  p3::DecoderOutput out;
  for (const auto& line : lines_.feed(bytes)) {
    if (auto p = rr_handle_line(state_, line, time_)) out.passings.push_back(std::move(*p));
  }
  return out;
}

void RrParser::new_connection() { lines_.reset(); }

}  // namespace norvoc::rr
