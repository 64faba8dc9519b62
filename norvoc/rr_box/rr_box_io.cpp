/*
 * Carries one command and its reply over a port that is read byte by byte. rr_box_request writes
 * the command, then rr_box_command reads lines until one fits the expected pattern;
 * rr_box_read_until supplies the lines. Errors travel as text, and a lost port has one fixed text
 * that callers compare with. Input still waiting is dropped at each write, so a reply has to be
 * read before the next command goes out.
 */
#include "norvoc/rr_box/rr_box_io.hpp"

#include <fmt/format.h>

#include "logs/log.hpp"
#include "norvoc/text/bytes_text.hpp"
#include "norvoc/text/utf8.hpp"

namespace norvoc::rr_box {
namespace {

constexpr auto kEmptyLinePause = std::chrono::milliseconds(100);
// Failed reads are added up over the whole line; a byte that arrives between them does not set the
// count back.
constexpr int kFailedReadsPerLine = 3;
constexpr int kLineEndAttempts = 9;

}  // namespace

BoxClock system_box_clock() {
  return BoxClock{system_time_source(), [](std::chrono::milliseconds d, const common::CancellationToken& token) {
                    return !token.wait_for(d);
                  }};
}

std::string shown_command(std::string_view command) {
  std::string out;
  for (char c : command) {
    if (c == '\n') {
      out += "<LF>";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> rr_box_write(BoxLink& link, std::string_view command) {
  // A reply that came late, or a status line of the box, must not be taken for the answer to
  // this command.
  const std::string stale = link.port.discard_input();
  if (!stale.empty()) {
    logs::debug(kLogTarget, "Discarded {} bytes before {}: {}", stale.size(), shown_command(command),
                text::escape_ascii(stale));
  }
  const auto ec = link.port.write(command);
  if (!ec) {
    logs::debug(kLogTarget, "<<< ({}): {}", command.size(), shown_command(command));
    return std::nullopt;
  }
  // A lost port is reported by the bare constant: port_gone compares the whole text, so with
  // details added the callers would take it for an ordinary failure.
  if (link.port.gone(ec)) {
    logs::error(kLogTarget, "{}", kPortGone);
    return std::string(kPortGone);
  }
  auto text = fmt::format("Can't write to serial port {}", box_io_error_text(ec));
  logs::error(kLogTarget, "{}", text);
  return text;
}

common::Result<std::size_t> rr_box_read_until(BoxLink& link, std::string& buffer, std::size_t limit, char delimiter,
                                              BoxLineEnd* end) {
  buffer.clear();
  BoxLineEnd ignored;
  if (end == nullptr) end = &ignored;
  *end = BoxLineEnd::Delimiter;
  int failures = 0;
  // Counts reads, failed ones included: with a limit of 8096 and two time-outs, Full comes after
  // 8094 stored bytes.
  for (std::size_t i = 0; i < limit; ++i) {
    const auto r = link.port.read_byte();
    if (!r.error) {
      if (static_cast<char>(r.byte) == delimiter) {
        // Done before the size is taken, so a line of just CR LF gives 0 and counts as empty in
        // rr_box_command.
        if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
        return buffer.size();
      }
      buffer += static_cast<char>(r.byte);
      continue;
    }
    if (link.port.gone(r.error)) return common::make_error(std::string(kPortGone));
    ++failures;
    logs::debug(kLogTarget, "ERROR({}): {}", failures, box_io_error_text(r.error));
    if (failures >= kFailedReadsPerLine) {
      *end = BoxLineEnd::TimedOut;
      return buffer.size();
    }
  }
  logs::debug(kLogTarget, "Buffer full");
  *end = BoxLineEnd::Full;
  return buffer.size();
}

// After a whole line its own LF is already taken, so this looks for one more; a silent box costs
// one read time-out. A lost port is only logged here, and the caller gets no sign of it.
void rr_box_read_line(BoxLink& link) {
  for (int i = 0; i < kLineEndAttempts; ++i) {
    const auto r = link.port.read_byte();
    if (!r.error) {
      if (r.byte == '\n') {
        logs::debug(kLogTarget, "<LF> received");
        return;
      }
      continue;
    }
    if (link.port.gone(r.error)) {
      logs::debug(kLogTarget, "error waiting for <LF> received");
    } else {
      logs::debug(kLogTarget, "Error for <LF> received");
    }
    return;
  }
  logs::debug(kLogTarget, "Timeout waiting for <LF>");
}

void rr_box_set_dtr(BoxLink& link, bool high) {
  if (link.port.set_dtr(high)) {
    logs::error(kLogTarget, "Can't set serial DTR");
    return;
  }
  // Prints the opposite of the level set: high gives "DTR low false done".
  logs::debug(kLogTarget, "DTR low {} done", !high);
}

std::string rr_box_line_text(std::string_view bytes) { return text::decode_utf8_lossy(bytes); }

common::Result<std::string> rr_box_command(BoxLink& link, const text::Pattern& expected) {
  std::string buffer;
  buffer.reserve(kLineLimit);
  for (int attempt = 1; attempt < 3; ++attempt) {
    const auto read = rr_box_read_until(link, buffer);
    if (!read) return common::make_error(read.error());
    if (*read == 0) {
      logs::debug(kLogTarget, "<empty> for {}", expected.text());
      // A run being stopped does not wait for the second attempt.
      if (!link.clock.pause(kEmptyLinePause, link.token)) break;
      continue;
    }
    const std::string line = rr_box_line_text(buffer);
    logs::debug(kLogTarget, ">>> {} / {}", *read, line);
    // Tested before the refusal check below, so a pattern that fits a refusal gets it as its
    // answer: "PASSINGGET;.*" returns the line "PASSINGGET;10", which the polling cycle handles
    // itself, while "PASSINGINFOGET;00.*" lets "PASSINGINFOGET;10" fall through to the error.
    if (expected.found_in(line)) {
      logs::debug(kLogTarget, "Response to `{}` match", line);
      return line;
    }
    if (line == "rrActive") {
      logs::debug(kLogTarget, "Response rrActive");
    } else if (line.starts_with("ASCII;00")) {
      logs::debug(kLogTarget, "ASCII ok");
    } else if (line.starts_with("AUTOBOOT")) {
      logs::debug(kLogTarget, "AUTOBOOT ok");
    } else if (line.starts_with("DTR line")) {
      logs::debug(kLogTarget, "DTR line: {}", line);
    } else if (line.ends_with(";10")) {
      logs::warn(kLogTarget, "Response error {}", expected.text());
      return common::make_error(fmt::format("Response error for {}", expected.text()));
    } else {
      logs::debug(kLogTarget, "Unexpected msg received: {}", line);
    }
  }
  return common::make_error("No response from decoder");
}

common::Result<std::string> rr_box_request(BoxLink& link, std::string_view command, const text::Pattern& expected) {
  if (auto error = rr_box_write(link, command)) return common::make_error(std::move(*error));
  return rr_box_command(link, expected);
}

}  // namespace norvoc::rr_box
