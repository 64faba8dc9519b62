/*
 * Turns the start-up options and the decoder kind into a list of byte commands, one vector per
 * command, without sending anything. Text commands go to rr decoders and p3 frames to amb ones; a
 * request that a kind does not support is logged or ignored. The clock and the offset come in
 * through TimeSource, so the same inputs and time give the same list.
 */
#include "norvoc/time_sync.hpp"

#include <ctime>
#include <limits>

#include "common/panic.hpp"
#include "logs/log.hpp"
#include "p3/lib.hpp"
#include "p3/local_time.hpp"
#include "p3/msg_time_sync.hpp"

namespace norvoc {
namespace {

using common::DecoderKind;

const char* const kNotImplemented =
    "requesting last passing from decoder is not implemented yet, contact us for details";

// The CR LF pair ends the command: "GETMODE" becomes 9 bytes.
std::vector<std::uint8_t> text_command(std::string_view text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0x0D);
  out.push_back(0x0A);
  return out;
}

}  // namespace

// The case matters to callers: "com3" counts as a network address and so gets the rr set-up
// commands.
bool is_serial_port(std::string_view address) {
  return address.starts_with("COM") || address.starts_with("/dev/");
}

std::int64_t local_utc_offset_seconds(std::chrono::system_clock::time_point at) {
  // When no offset is found, 0 makes local time equal to UTC.
  return p3::utc_offset_at(std::chrono::system_clock::to_time_t(at)).value_or(0);
}

TimeSource system_time_source() {
  return TimeSource{[] { return std::chrono::system_clock::now(); }, local_utc_offset_seconds};
}

void time_sync_command(DecoderKind kind, bool utc, CommandList& list, const TimeSource& time) {
  if (kind == DecoderKind::rr) {
    logs::warn("norvoc::time_sync", "Timesync is not supported by RaceResult decoders");
    return;
  }
  if (kind != DecoderKind::amb) return;
  // Read once, so that the seconds and the offset belong to the same instant, even around a
  // daylight saving change.
  const auto now = time.now();
  // Rounds down, also before 1970: half a second before the epoch gives -1 and is caught below,
  // where truncation would give 0 and pass.
  const std::int64_t since_epoch =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t seconds = since_epoch;
  if (utc) {
    if (seconds < 0) {
      common::panic("Epoch parse error: the system clock reads " + std::to_string(-seconds) +
                    " seconds before 1970-01-01 00:00:00 UTC");
    }
  } else {
    // The offset can push an early time below zero: 1000 s with an offset of -3600 gives -2600.
    // The sign is therefore checked after adding.
    seconds += time.utc_offset_seconds(now);
    if (seconds < 0) {
      common::panic("Unix epoch error: local time lies " + std::to_string(-seconds) +
                    " seconds before 1970-01-01 00:00:00");
    }
  }
  // The frame's time field holds the low 32 bits.
  list.push_back(p3::time_sync_frame(static_cast<std::uint32_t>(seconds & 0xFFFFFFFF)));
}

CommandList initial_decoder_commands(DecoderKind kind, bool time_sync, bool time_sync_utc,
                                     const std::string& interface_name, bool query_db_on_startup,
                                     bool request_passings,
                                     std::optional<std::uint64_t> last_passing_number,
                                     const TimeSource& time) {
  CommandList list;
  if (kind == DecoderKind::rr && !is_serial_port(interface_name)) {
    for (const char* text :
         {"SETPROTOCOL;2.0", "GETMODE", "GETTIME", "GETSTATUS", "SETPUSHPASSINGS;1;0"}) {
      list.push_back(text_command(text));
    }
  }
  // Either flag asks for one sync, and UTC wins when both are set. Local time is used when
  // time_sync stands alone.
  if (time_sync || time_sync_utc) time_sync_command(kind, time_sync_utc || !time_sync, list, time);

  // Without a stored number nothing is requested or logged here.
  if (query_db_on_startup && last_passing_number) {
    const std::uint64_t n = *last_passing_number;
    if (kind != DecoderKind::amb) {
      logs::info("norvoc", "{}", kNotImplemented);
    } else if (n > std::numeric_limits<std::uint32_t>::max()) {
      // The frame holds 32 bits; a cut number would ask for the wrong passings.
      logs::warn("norvoc",
                 "Last stored passing number {} does not fit in a resend request, not requesting "
                 "passings from it",
                 n);
    } else {
      logs::debug("norvoc", "Creating request passings message from passing number `{}` ", n);
      list.push_back(p3::resend_from_frame(static_cast<std::uint32_t>(n)));
    }
  }
  // Independent of the request above: with both options an amb decoder gets two frames, first from
  // the stored number, then without a start number.
  if (request_passings) {
    if (kind == DecoderKind::amb) {
      logs::debug("norvoc", "Creating request passings message from decoder ");
      list.push_back(p3::resend_from_frame(std::nullopt));
    } else {
      logs::info("norvoc", "{}", kNotImplemented);
    }
  }
  return list;
}

}  // namespace norvoc
