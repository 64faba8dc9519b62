#include "p3/lib.hpp"

#include <algorithm>
#include <cstring>

#include "logs/log.hpp"
#include "p3/msg_other.hpp"
#include "p3/msg_passing.hpp"

namespace p3 {
namespace {

constexpr std::string_view kLibTarget = "p3";
constexpr std::string_view kHelpers = "p3::helpers";
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct LogSwitches {
  bool debug;  // debug records of target p3
  bool dump;   // frame dumps of target p3::helpers
};

// Offset of the last start byte in the piece, kNone without one. A start byte never occurs
// inside an escaped frame, so anything before the last one is the remains of a lost frame.
std::size_t frame_start(std::span<const std::uint8_t> piece) {
  if (!piece.empty() && piece[0] == kSor &&
      std::memchr(piece.data() + 1, kSor, piece.size() - 1) == nullptr) {
    return 0;  // the usual case
  }
  for (std::size_t i = piece.size(); i > 0; --i) {
    if (piece[i - 1] == kSor) return i - 1;
  }
  return kNone;
}

// Debug record for bytes thrown away while looking for a frame (at most 32 of them shown).
// `without_start`: the bytes held no start byte at all (else they came before one).
void log_skipped(bool without_start, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kShown = 32;
  logs::debug(kLibTarget, "{} {} bytes {}: >>> {}{}", without_start ? "Dropping" : "Skipping",
              bytes.size(), without_start ? "without a start byte" : "before a start byte",
              hex_list(bytes.first(std::min(bytes.size(), kShown))),
              bytes.size() > kShown ? " ..." : "");
}

bool has_empty_field(std::span<const P3FieldView> fields) {
  for (const auto& f : fields) {
    if (f.len == 0) return true;
  }
  return false;
}

void answer_request(P3Stream& s, std::uint16_t tor, std::span<const P3FieldView> fields,
                    DecoderOutput& out, const LogSwitches& sw) {
  if (sw.debug) logs::debug(kLibTarget, "TOR: 0x{:x}", tor);
  auto append = [&out](const std::vector<std::uint8_t>& reply) {
    out.responses.insert(out.responses.end(), reply.begin(), reply.end());
  };
  switch (tor) {
    case kTorStatus:
      log_decoder_status(to_fields(fields));
      return;
    case kTorVersion:
      logs::debug(kLibTarget, "Creating response version");
      append(version_reply_frame(s.decoder_id));
      return;
    case kTorResend:
      if (s.decoder_id) {
        logs::debug(kLibTarget, "ResendPassing received");
        return;
      }
      break;
    case kTorTime:
      logs::debug(kLibTarget, "Creating response time");
      append(time_reply_frame(s.decoder_id, s.time_source ? s.time_source() : system_time_us()));
      return;
    case kTorFirstContact:
      log_first_contact(to_fields(fields));
      return;
    case kTorError:
      log_decoder_error(to_fields(fields));
      return;
    default:
      break;
  }
  logs::warn(kLibTarget, "Other message WITH response TOR {:x}", tor);
}

// One piece that ends with an end byte.
void process_piece(P3Stream& s, FrameScratch& scratch, std::span<const std::uint8_t> piece,
                   DecoderOutput& out, const LogSwitches& sw) {
  const std::size_t start = frame_start(piece);
  if (start != kNone && start > 0) {
    if (sw.debug) log_skipped(false, piece.first(start));
    piece = piece.subspan(start);
  }
  const std::uint16_t tor = parse_frame_view(piece, sw.dump, scratch);
  if (sw.debug) logs::debug(kLibTarget, "TOR: {}", tor);
  const std::span<const P3FieldView> fields(scratch.fields);
  if (tor == kTorPassing) {
    if (sw.dump) logs::write(logs::Level::Debug, kHelpers, ">>> " + hex_list(piece));
    passing_from_fields_into(fields, out.passings.emplace_back());
    return;
  }
  if (tor == 0) return;  // rejected; the reader said why
  if (tor == kTorResend || has_empty_field(fields)) {
    answer_request(s, tor, fields, out, sw);
    return;
  }
  if (tor == kTorStatus || tor == kTorVersion) {
    s.messages.push_back(P3Message{to_fields(fields), tor});
  }
}

void drop_oversized(std::vector<std::uint8_t>& pending, bool& resync, std::size_t size) {
  logs::warn(kLibTarget,
             "Unfinished frame of {} bytes exceeds {} bytes; dropped, waiting for the next start "
             "byte",
             size, kMaxPendingBytes);
  std::vector<std::uint8_t>().swap(pending);
  resync = true;
}

// The final piece of a call, without an end byte: kept for the next call.
void keep_unfinished(std::vector<std::uint8_t>& pending, bool& resync, std::span<const std::uint8_t> tail,
                     const LogSwitches& sw) {
  const std::size_t start = frame_start(tail);
  if (start == kNone) {
    if (sw.debug) log_skipped(true, tail);
    return;
  }
  if (start > 0 && sw.debug) log_skipped(false, tail.first(start));
  tail = tail.subspan(start);
  if (tail.size() > kMaxPendingBytes) {
    drop_oversized(pending, resync, tail.size());
    return;
  }
  pending.assign(tail.begin(), tail.end());
}

}  // namespace

DecoderOutput process_p3_stream(P3Stream& s, std::span<const std::uint8_t> bytes) {
  DecoderOutput out;
  s.messages.clear();
  // Passing frames are 40 bytes and more; this saves most regrowth without reserving much
  // for a read that holds other frames.
  out.passings.reserve(std::min<std::size_t>(bytes.size() / 40 + 1, 1024));
  const LogSwitches sw{logs::enabled(logs::Level::Debug, kLibTarget),
                       logs::enabled(logs::Level::Debug, kHelpers)};

  if (s.resync_) {
    const void* p = bytes.empty() ? nullptr : std::memchr(bytes.data(), kSor, bytes.size());
    const std::size_t skip =
        p ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - bytes.data())
          : bytes.size();
    if (skip > 0 && sw.debug) {
      logs::debug(kLibTarget, "Skipping {} bytes while waiting for a start byte", skip);
    }
    bytes = bytes.subspan(skip);
    if (p != nullptr) s.resync_ = false;
  }

  // The unfinished frame of the previous call continues with the first bytes of this one.
  if (!s.pending.empty() && !bytes.empty()) {
    const void* e = std::memchr(bytes.data(), kEor, bytes.size());
    if (e == nullptr) {
      // Still no end byte. A new start byte means the carried bytes were a lost frame.
      if (frame_start(bytes) != kNone) {
        if (sw.debug) {
          log_skipped(false, s.pending);
        }
        s.pending.clear();
        keep_unfinished(s.pending, s.resync_, bytes, sw);
      } else if (s.pending.size() + bytes.size() > kMaxPendingBytes) {
        drop_oversized(s.pending, s.resync_, s.pending.size() + bytes.size());
      } else {
        s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
      }
      return out;
    }
    const std::size_t head =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(e) - bytes.data()) + 1;
    s.joined_.swap(s.pending);
    s.pending.clear();
    s.joined_.insert(s.joined_.end(), bytes.begin(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(head));
    bytes = bytes.subspan(head);
    process_piece(s, s.scratch_, s.joined_, out, sw);
    s.joined_.clear();
    if (s.joined_.capacity() > 4 * kMaxPendingBytes) std::vector<std::uint8_t>().swap(s.joined_);
  }

  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    const std::uint8_t* base = bytes.data() + pos;
    const void* e = std::memchr(base, kEor, n - pos);
    if (e == nullptr) {
      keep_unfinished(s.pending, s.resync_, bytes.subspan(pos), sw);
      break;
    }
    const std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(e) - base) + 1;
    process_piece(s, s.scratch_, bytes.subspan(pos, len), out, sw);
    pos += len;
  }
  // A huge frame in one read must not keep its buffers alive for the rest of the connection.
  if (s.scratch_.unescaped.capacity() > 4 * kMaxPendingBytes) {
    std::vector<std::uint8_t>().swap(s.scratch_.unescaped);
  }
  if (s.scratch_.fields.capacity() > kMaxPendingBytes) {
    std::vector<P3FieldView>().swap(s.scratch_.fields);
    std::vector<P3FieldView>().swap(s.scratch_.retry);
  }
  return out;
}

std::vector<std::uint8_t> resend_from_frame(std::optional<std::uint32_t> passing_number) {
  return resend_request_frame(passing_number);
}

std::vector<std::uint8_t> discovery_request() { return discovery_request_frame(); }

}  // namespace p3
