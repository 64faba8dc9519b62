/*
 * Reads received P3 frames into a TOR and a list of fields, and builds frames to send. On the way
 * in, parse_frame_view unescapes the bytes, checks start byte, header and CRC, and lets
 * read_fields walk the rest; parse_frame adds owned copies of the result. On the way out the order
 * is fixed: begin_frame, then the append functions, then finish_frame, which closes, checksums and
 * escapes the frame.
 */
#include "p3/helpers.hpp"

#include <algorithm>

#include "p3/crc.hpp"

namespace p3 {
namespace {

constexpr std::string_view kHelpersTarget = "p3::helpers";
constexpr std::string_view kShortRead = "failed to fill whole buffer";

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Returns 0, the TOR of a rejected frame, so that a failed check can log, clear the fields and
// leave in one statement.
std::uint16_t reject(std::string_view text, logs::Level level, FrameScratch& scratch) {
  log_header_error(text, level);
  logs::debug(kHelpersTarget, "Invalid header");
  scratch.fields.clear();
  return 0;
}

// Reads the fields from `start`; on any short field the list is emptied and false returned.
bool read_fields(std::span<const std::uint8_t> f, std::size_t start, bool ll,
                 std::vector<P3FieldView>& out) {
  out.clear();
  std::size_t pos = start;
  const std::size_t n = f.size();
  while (pos < n) {
    const std::uint8_t tof = f[pos];
    // 0x8F ends the list only where a TOF is expected. Inside field data it is an ordinary value,
    // since the walk steps over data by LEN.
    if (tof == kEor) return true;
    // Type 0 is only logged; the field is still read and kept.
    if (tof == 0) logs::debug(kHelpersTarget, "Unexpected field type 0");
    std::uint32_t len = 0;
    const std::size_t len_size = ll ? 4 : 1;
    // The loop condition guarantees pos < n, so this subtraction cannot wrap.
    if (n - pos - 1 < len_size) {
      logs::debug(kHelpersTarget, "Invalid field len");
      out.clear();
      return false;
    }
    len = ll ? le32(&f[pos + 1]) : f[pos + 1];
    pos += 1 + len_size;
    // Compared with the bytes left instead of adding len to pos, because a 4-byte LEN near the
    // maximum could wrap that sum where size_t has 32 bits.
    if (len > n - pos) {
      logs::debug(kHelpersTarget, "Can't read field data {}, data {}/{}, TOF: {}, LEN: {}", kShortRead,
                  len, n, tof, len);
      out.clear();
      return false;
    }
    out.push_back(P3FieldView{tof, len, f.subspan(pos, len)});
    pos += len;
  }
  // Running out of bytes exactly at a field boundary also counts as success, even without an end
  // byte.
  return true;
}

}  // namespace

void log_header_error(std::string_view text, logs::Level level) {
  logs::log(level, kHelpersTarget, "{}", text);
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Four characters per byte is an upper bound: three bytes reserve 14, while "[8E, 02, 42]" needs
  // 12.
  out.reserve(2 + bytes.size() * 4);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  out += ']';
  return out;
}

std::uint16_t parse_frame_view(std::span<const std::uint8_t> frame, bool dump,
                               FrameScratch& scratch) {
  // The level is tested first so that the hexadecimal text is not built when nobody will see it.
  if (dump && logs::enabled(logs::Level::Debug, kHelpersTarget)) {
    logs::write(logs::Level::Debug, kHelpersTarget, ">>> " + hex_list(frame));
  }
  scratch.fields.clear();
  // This measures the escaped size and refuses exactly 10 bytes too. Unescaping can still shrink a
  // longer frame below that, so the later reads check again what is left.
  if (frame.size() <= kHeaderSize) {
    if (logs::enabled(logs::Level::Debug, kHelpersTarget)) {
      return reject(fmt::format("Msg too short {}", frame.size()), logs::Level::Debug, scratch);
    }
    return 0;
  }
  const std::span<const std::uint8_t> f =
      unescape_into(frame, scratch.unescaped) ? std::span<const std::uint8_t>(scratch.unescaped)
                                              : frame;
  const std::size_t n = f.size();
  if (n == 0 || f[0] != kSor) return reject("SOR missing", logs::Level::Debug, scratch);
  const std::uint8_t version = n > 1 ? f[1] : 0;
  // The mask leaves out bit 1, so versions 0 and 2 pass silently. Any other version is logged, and
  // reading goes on.
  if ((version & 0xFD) != 0) logs::debug(kHelpersTarget, "Unexpected protocol version {}", version);
  // Both steps are capped so that pos never exceeds n and n - pos cannot wrap. With n = 3, pos
  // goes to 2, then 3, and the CRC check finds 0 bytes left.
  std::size_t pos = std::min<std::size_t>(n, 2);
  pos += std::min<std::size_t>(n - pos, 2);  // length field, ignored
  if (n - pos < 2) {
    return reject(fmt::format("Error reading CRC {}", kShortRead), logs::Level::Warn, scratch);
  }
  const std::uint16_t crc = le16(&f[pos]);
  pos += 2;
  if (crc != p3_crc16(f)) {
    return reject("Invalid CRC / incomplete message, ignoring msg", logs::Level::Debug, scratch);
  }
  if (n - pos < 2) return reject("Invalid flag ", logs::Level::Info, scratch);
  // Bit 0 of the first flag byte selects 4-byte LEN; the other flag bits are not looked at.
  const bool ll = (f[pos] & 0x01) != 0;
  pos += 2;
  if (n - pos < 2) return reject("TOR missing", logs::Level::Warn, scratch);
  const std::uint16_t tor = le16(&f[pos]);
  pos += 2;

  // The result is not needed: on failure the list is already empty, and the TOR is still returned.
  // A nonzero TOR therefore does not promise any fields.
  read_fields(f, pos, ll, scratch.fields);
  // Fallback for frames that set the LL flag but use one-byte LEN. Fields 01 04 AA BB CC DD 8F
  // read with LL give LEN 0xCCBBAA04, far past the end; read again without it, they give TOF 1
  // with four bytes. A frame without fields stays empty both times and causes no warning.
  if (ll && scratch.fields.empty()) {
    read_fields(f, pos, false, scratch.retry);
    if (!scratch.retry.empty()) {
      logs::warn(kHelpersTarget,
                 "Sender sent invalid message with LL. Tried to parse it without LL and it seems "
                 "to work");
      // Swapping keeps the capacity of both vectors for the next frame.
      scratch.fields.swap(scratch.retry);
    }
  }
  return tor;
}

std::vector<P3Field> to_fields(std::span<const P3FieldView> views) {
  std::vector<P3Field> out;
  out.reserve(views.size());
  for (const auto& v : views) {
    out.push_back(P3Field{v.tof, v.len, std::vector<std::uint8_t>(v.data.begin(), v.data.end())});
  }
  return out;
}

P3Message parse_frame(std::span<const std::uint8_t> frame, bool dump) {
  FrameScratch scratch;
  P3Message msg;
  msg.tor = parse_frame_view(frame, dump, scratch);
  // The views may point into the local scratch, so they must be copied before it goes away.
  if (msg.tor != 0) msg.fields = to_fields(scratch.fields);
  return msg;
}

std::vector<P3Field> parse_fields(std::span<const std::uint8_t> unescaped, std::size_t start,
                                  bool ll) {
  std::vector<P3FieldView> views;
  // A start past the end is clamped, which gives an empty list.
  if (start > unescaped.size()) start = unescaped.size();
  read_fields(unescaped, start, ll, views);
  return to_fields(views);
}

// ---- Building frames ------------------------------------------------------------------

std::vector<std::uint8_t> begin_frame(std::uint16_t tor, std::uint16_t length_field) {
  std::vector<std::uint8_t> f;
  f.reserve(80);
  f.push_back(kSor);
  f.push_back(kProtocolVersion);
  f.push_back(static_cast<std::uint8_t>(length_field & 0xFF));
  f.push_back(static_cast<std::uint8_t>(length_field >> 8));
  // Holds the place at offsets 4 and 5 until finish_frame stores the CRC there.
  f.push_back(0);  // CRC
  f.push_back(0);
  // Zero flags mean one-byte LEN, which is the form the append functions write.
  f.push_back(0);  // flags
  f.push_back(0);
  f.push_back(static_cast<std::uint8_t>(tor & 0xFF));
  f.push_back(static_cast<std::uint8_t>(tor >> 8));
  return f;
}

void append_field(std::vector<std::uint8_t>& frame, std::uint8_t tof,
                  std::span<const std::uint8_t> data) {
  const std::size_t len = std::min<std::size_t>(data.size(), 255);
  frame.push_back(tof);
  frame.push_back(static_cast<std::uint8_t>(len));
  frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
}

namespace {
// The width of T decides LEN, so the wrappers below fix it through their parameter type. A 16-bit
// 0x1234 with TOF 3 becomes 03 02 34 12.
template <class T>
void append_le(std::vector<std::uint8_t>& frame, std::uint8_t tof, T value) {
  frame.push_back(tof);
  frame.push_back(static_cast<std::uint8_t>(sizeof(T)));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    frame.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
  }
}
}  // namespace

void append_field_u8(std::vector<std::uint8_t>& frame, std::uint8_t tof, std::uint8_t value) {
  append_le(frame, tof, value);
}
void append_field_u16(std::vector<std::uint8_t>& frame, std::uint8_t tof, std::uint16_t value) {
  append_le(frame, tof, value);
}
void append_field_u32(std::vector<std::uint8_t>& frame, std::uint8_t tof, std::uint32_t value) {
  append_le(frame, tof, value);
}
void append_field_u64(std::vector<std::uint8_t>& frame, std::uint8_t tof, std::uint64_t value) {
  append_le(frame, tof, value);
}
void append_empty_field(std::vector<std::uint8_t>& frame, std::uint8_t tof) {
  frame.push_back(tof);
  frame.push_back(0);
}

std::optional<std::uint32_t> parse_decoder_id(std::string_view text) {
  // Only one "+" is removed: "+" alone is then empty and refused, and "++1" fails at the second
  // sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = (value << 4) | d;
    // Checking after each digit keeps the value within 32 bits before the next shift, so the
    // 64-bit variable cannot overflow however long the text is. "100000000" is refused at its
    // ninth digit, while leading zeros cost nothing.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void append_decoder_id_field(std::vector<std::uint8_t>& frame,
                             const std::optional<std::string>& decoder_id) {
  if (!decoder_id) return;
  const auto id = parse_decoder_id(*decoder_id);
  if (!id) {
    logs::error(kHelpersTarget, "Unable to parse decoder_id \"{}\", the field is left out", *decoder_id);
    return;
  }
  // Written at full width whatever the number of digits: "1A2B" becomes 81 04 2B 1A 00 00.
  append_field_u32(frame, 0x81, *id);
}

// Expects a frame started by begin_frame, since offsets 4 and 5 must exist. Call it once, after
// the last field: the result is closed and escaped, so nothing can be appended to it.
std::vector<std::uint8_t> finish_frame(std::vector<std::uint8_t> frame) {
  frame.push_back(kEor);
  const std::uint16_t crc = p3_crc16(frame);
  frame[4] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[5] = static_cast<std::uint8_t>(crc >> 8);
  // Escaping comes last because the CRC bytes themselves can be 0x8D, 0x8E or 0x8F, and because
  // the reader checks the CRC on unescaped bytes.
  return escape_frame(frame);
}

}  // namespace p3
