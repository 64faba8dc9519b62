#pragma once
// P3 stream processing: the byte stream of one decoder connection in, passings and reply
// bytes out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p3/helpers.hpp"
#include "p3/passing.hpp"
#include "p3/responser.hpp"

namespace p3 {

// What a decoder parser returns for one read.
struct DecoderOutput {
  std::vector<Passing> passings;         // in frame order
  std::vector<std::uint8_t> responses;   // reply frames to write back, in frame order
};

// An unfinished frame longer than this is dropped (with a warning) and the stream waits for
// the next start byte.
inline constexpr std::size_t kMaxPendingBytes = 64 * 1024;

struct P3Stream;
DecoderOutput process_p3_stream(P3Stream& stream, std::span<const std::uint8_t> bytes);

// The P3 decoding state of one connection. Used by one task at a time.
struct P3Stream {
  // Bytes of an unfinished frame carried over from the previous call (at most
  // kMaxPendingBytes).
  std::vector<std::uint8_t> pending;
  // Status (0x0002) and version (0x0003) records of the latest call that were not requests,
  // in frame order; emptied at the start of every call.
  std::vector<P3Message> messages;
  // Hexadecimal decoder id carried by the replies (field 0x81); none in the converters.
  std::optional<std::string> decoder_id;
  // Clock of the time replies; the system clock when empty.
  TimeSource time_source;


 private:
  friend DecoderOutput process_p3_stream(P3Stream& stream, std::span<const std::uint8_t> bytes);
  bool resync_ = false;              // skipping bytes up to the next start byte
  std::vector<std::uint8_t> joined_;  // the carried frame joined with the head of a read
  FrameScratch scratch_;             // reused buffers of the frame reader
};

// process_p3_stream joins `bytes` to the unfinished frame of the previous call, cuts the
// result after each 0x8F, reads each frame and dispatches it: passings become Passing records,
// requests are answered, notifications logged, status and version records kept in
// `stream.messages`. Never fails and never blocks; bad frames are logged and skipped. Log
// target p3.

// resend_request_frame: from a passing number, or all passings without one.
std::vector<std::uint8_t> resend_from_frame(std::optional<std::uint32_t> passing_number);
// discovery_request_frame.
std::vector<std::uint8_t> discovery_request();

}  // namespace p3
