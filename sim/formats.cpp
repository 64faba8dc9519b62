/*
 * Turns a passing or a status count into the exact bytes a client receives, chosen by decoder
 * kind. Text kinds are formatted as a string and copied to bytes, while AMB frames come ready from
 * the p3 code. An empty result means that the kind has no such message. No state is kept between
 * calls.
 */
#include "sim/formats.hpp"

#include <fmt/format.h>

#include "logs/log.hpp"
#include "p3/sim_frames.hpp"

namespace sim {
namespace {

constexpr std::string_view kFormatsTarget = "norvoc_sim";

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

std::string rr_passing_line(const p3::Passing& p) {
  std::string date;
  std::string time;
  const std::string rtc = p.rtc_time.value_or("");
  // Index 19 is the character right after the seconds. A time of 12:34:56.789 is taken as it
  // stands and 12:34:56 becomes 12:34:56.000; a text that ends before the third fraction digit
  // matches neither branch.
  const bool has_fraction = rtc.size() > 19 && rtc[19] == '.';
  if (rtc.size() >= 23 && has_fraction) {
    date = rtc.substr(0, 10);
    time = rtc.substr(11, 12);
  } else if (rtc.size() >= 19 && !has_fraction) {
    date = rtc.substr(0, 10);
    time = rtc.substr(11, 8) + ".000";
  } else {
    logs::warn(kFormatsTarget, "Unreadable passing time {:?}, date and time left empty", rtc);
  }
  return fmt::format("1;{};{};{};888;4;-52.778000;38cd1c;0;;;;;;;;{}\r\n",
                     p.passing_number.value_or(0), date, time, p.decoder_id.value_or(""));
}

std::string vostok_passing_line(const p3::Passing& p, std::chrono::milliseconds elapsed) {
  const float seconds = static_cast<float>(elapsed.count()) / 1000.0f;
  return fmt::format("@\t101\t{}\t{}\t{:.3f}\t146\t40\t2\tx3DD3\r\n", p.passing_number.value_or(0),
                     p.transponder.value_or(0), seconds);
}

std::string vostok_status_line(std::uint32_t counter) {
  return fmt::format("#\t101\t795\t{}\tx2985\t406.246\t85\t43\t2\tx67E7\r\n", counter);
}

std::optional<Bytes> passing_message(const p3::Passing& p, SimDecoderType type,
                                     std::chrono::milliseconds elapsed) {
  switch (type) {
    case SimDecoderType::AMB:
      return p3::p3_passing_frame(p);
    case SimDecoderType::RR: {
      auto line = rr_passing_line(p);
      logs::debug(kFormatsTarget, ">>> {}", line);
      return to_bytes(line);
    }
    case SimDecoderType::Vostok:
      return to_bytes(vostok_passing_line(p, elapsed));
    // Leaves the switch for the error below; the generator loop answers the empty result by
    // requesting exit code 1.
    case SimDecoderType::RRUsbBox:
      break;
  }
  logs::error(kFormatsTarget, "Invalid dcoder type");
  return std::nullopt;
}

std::optional<Bytes> status_message(SimDecoderType type, const std::string& decoder_id,
                                    std::uint32_t counter) {
  switch (type) {
    case SimDecoderType::AMB: return p3::p3_status_frame(decoder_id);
    case SimDecoderType::Vostok: return to_bytes(vostok_status_line(counter));
    // RR and RRUsbBox have no status message; unlike in passing_message this is a normal result,
    // so nothing is logged.
    default: return std::nullopt;
  }
}

}  // namespace sim
