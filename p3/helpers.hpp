#pragma once
// P3 frame reader and frame-building helpers.
//
// A frame, unescaped: 8E, version, length (2), CRC (2), flags (2), TOR (2), fields
// (TOF, LEN (1 byte, or 4 with the LL flag), LEN data bytes), 8F. Numbers little-endian.
// Nothing here keeps state; every function is thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logs/log.hpp"
#include "p3/esc.hpp"

namespace p3 {

inline constexpr std::uint8_t kProtocolVersion = 0x02;
inline constexpr std::size_t kHeaderSize = 10;

// Record types (TOR).
inline constexpr std::uint16_t kTorPassing = 0x0001;
inline constexpr std::uint16_t kTorStatus = 0x0002;
inline constexpr std::uint16_t kTorVersion = 0x0003;
inline constexpr std::uint16_t kTorResend = 0x0004;
inline constexpr std::uint16_t kTorNetworkSettings = 0x0016;
inline constexpr std::uint16_t kTorTime = 0x0024;
inline constexpr std::uint16_t kTorTimeSync = 0x0028;
inline constexpr std::uint16_t kTorFirstContact = 0x0045;
inline constexpr std::uint16_t kTorError = 0xFFFF;

// One field as read. `data.size()` always equals `len`.
struct P3Field {
  std::uint8_t tof = 0;
  std::uint32_t len = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const P3Field&) const = default;
};

// One frame as read. `tor` 0 means rejected, and then `fields` is empty.
struct P3Message {
  std::vector<P3Field> fields;
  std::uint16_t tor = 0;

  bool operator==(const P3Message&) const = default;
};

// A field that points into the frame it was read from (no copy).
struct P3FieldView {
  std::uint8_t tof = 0;
  std::uint32_t len = 0;
  std::span<const std::uint8_t> data;
};

// Reads one received (escaped) frame. `dump` logs the input at debug first (target
// p3::helpers). Never fails: a rejected frame gives tor 0 and no fields.
P3Message parse_frame(std::span<const std::uint8_t> frame, bool dump);

// Reads the fields of an unescaped frame from `start`, with 4-byte LEN when `ll`.
// Any field running past the end of the frame empties the whole list.
std::vector<P3Field> parse_fields(std::span<const std::uint8_t> unescaped, std::size_t start,
                                  bool ll);

// Reusable buffers for parse_frame_view, so that reading frames in a loop does not allocate.
struct FrameScratch {
  std::vector<std::uint8_t> unescaped;
  std::vector<P3FieldView> fields;
  std::vector<P3FieldView> retry;
};

// parse_frame without copying: returns the TOR (0 = rejected) and leaves the fields in
// `scratch.fields`. The views point into `frame` or into `scratch.unescaped` and stay valid
// until `scratch` is used again or `frame` goes away.
std::uint16_t parse_frame_view(std::span<const std::uint8_t> frame, bool dump,
                               FrameScratch& scratch);

// Copies views into owned fields.
std::vector<P3Field> to_fields(std::span<const P3FieldView> views);

// One record with target p3::helpers at the given level.
void log_header_error(std::string_view text, logs::Level level);

// "[8E, 02, 42]": two-digit upper-case hexadecimal numbers in brackets.
std::string hex_list(std::span<const std::uint8_t> bytes);

// ---- Building frames ------------------------------------------------------------------

// Header with CRC 0, flags 0: 8E 02 <length_field> 00 00 00 00 <tor>.
std::vector<std::uint8_t> begin_frame(std::uint16_t tor, std::uint16_t length_field);

// TOF, one-byte LEN, data. Data longer than 255 bytes is cut to 255.
void append_field(std::vector<std::uint8_t>& frame, std::uint8_t tof,
                  std::span<const std::uint8_t> data);
void append_field_u8(std::vector<std::uint8_t>& frame, std::uint8_t tof, std::uint8_t value);
void append_field_u16(std::vector<std::uint8_t>& frame, std::uint8_t tof, std::uint16_t value);
void append_field_u32(std::vector<std::uint8_t>& frame, std::uint8_t tof, std::uint32_t value);
void append_field_u64(std::vector<std::uint8_t>& frame, std::uint8_t tof, std::uint64_t value);
// TOF with LEN 0: asks the peer to fill the field in.
void append_empty_field(std::vector<std::uint8_t>& frame, std::uint8_t tof);

// A decoder id text read as hexadecimal: optional leading "+", then hexadecimal digits in
// either case, value within 32 bits (leading zeros allowed). Nothing for any other text.
std::optional<std::uint32_t> parse_decoder_id(std::string_view text);

// Appends TOF 0x81, LEN 4, the id little-endian. Nothing without an id. A text that is not
// a valid id is logged at error ("Unable to parse decoder_id", target p3::helpers) and the
// field is left out, so no malformed field is ever sent.
void append_decoder_id_field(std::vector<std::uint8_t>& frame,
                             const std::optional<std::string>& decoder_id);

// Appends 8F, stores the CRC at offsets 4-5 and returns the escaped frame.
std::vector<std::uint8_t> finish_frame(std::vector<std::uint8_t> frame);

}  // namespace p3
