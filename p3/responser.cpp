/*
 * Composes the frames sent to decoders. Each builder opens a buffer with a record type and a
 * second header value, appends its fields in the order they are to appear, and moves the buffer
 * into finish_frame, after which it must not be appended to. The builders share no state, and only
 * the time reply without a time argument reads the clock.
 */
#include "p3/responser.hpp"

#include <chrono>
#include <string_view>

#include "p3/helpers.hpp"

namespace p3 {
namespace {

// Field 0x08 of the version reply: a fixed value, the same in every reply.
constexpr std::uint64_t kVersionField08 = 1'500'000'000'000'000ull;

// Passes the characters as bytes, without a terminating zero.
void append_text(std::vector<std::uint8_t>& f, std::uint8_t tof, std::string_view text) {
  append_field(f, tof,
               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size()));
}

}  // namespace

std::int64_t system_time_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> resend_request_frame(std::optional<std::uint32_t> passing_number) {
  auto f = begin_frame(kTorResend, 0x0000);
  if (passing_number) append_field_u32(f, 0x01, *passing_number);
  return finish_frame(std::move(f));
}

// The answer comes back under the same record type, which is what parse_network_settings checks
// for.
std::vector<std::uint8_t> discovery_request_frame() {
  auto f = begin_frame(kTorNetworkSettings, 0x0042);
  append_empty_field(f, 0x08);
  return finish_frame(std::move(f));
}

std::vector<std::uint8_t> version_request_frame(
    const std::optional<std::vector<std::string>>& empty_fields) {
  auto f = begin_frame(kTorVersion, 0x0000);
  if (empty_fields) {
    for (const auto& name : *empty_fields) {
      // The break keeps the field single even if the name is listed twice. An absent list and an
      // empty one give the same frame, without fields.
      if (name == "decoderType") {
        append_empty_field(f, 0x01);
        break;
      }
    }
  }
  return finish_frame(std::move(f));
}

std::vector<std::uint8_t> version_reply_frame(const std::optional<std::string>& decoder_id) {
  auto f = begin_frame(kTorVersion, 0x0042);
  append_field_u8(f, 0x01, 0x10);
  append_text(f, 0x02, "AMBrc Decoder");
  append_text(f, 0x03, "3.3");
  append_field_u32(f, 0x04, 0x46BF9F00u);
  append_field_u64(f, 0x08, kVersionField08);
  append_field_u16(f, 0x0A, 0x0A17);
  append_field_u32(f, 0x0C, 1);
  append_decoder_id_field(f, decoder_id);
  return finish_frame(std::move(f));
}

std::vector<std::uint8_t> time_reply_frame(const std::optional<std::string>& decoder_id,
                                           std::int64_t now_us) {
  auto f = begin_frame(kTorTime, 0x0000);
  // The cast keeps the bit pattern, so a time before 1970 goes out in two's complement.
  append_field_u64(f, 0x01, static_cast<std::uint64_t>(now_us));
  append_decoder_id_field(f, decoder_id);
  return finish_frame(std::move(f));
}

std::vector<std::uint8_t> time_reply_frame(const std::optional<std::string>& decoder_id) {
  return time_reply_frame(decoder_id, system_time_us());
}

}  // namespace p3
