/*
 * Copies fields out of the SDK's raw records into plain structs that own their data, so the
 * results don't depend on the record's memory afterwards. Small helpers decode the UTC offsets,
 * the server kind and the fixed-width texts. Nothing here checks a pointer or a size; the caller
 * must pass a complete record.
 */
#include "mylapsx2/records.hpp"

#include <cstring>

namespace mylapsx2 {
namespace {

// Copies sizeof(T) bytes into a local, which works at any alignment; T must be trivially copyable.
template <class T>
T read_at(const void* base, std::size_t offset) {
  T value{};
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
  return value;
}

}  // namespace

X2PassingRecord read_passing_record(const void* record) {
  X2PassingRecord r;
  r.time_us = read_at<std::uint64_t>(record, 0);
  r.number = read_at<std::uint32_t>(record, 16);
  r.loop_value = read_at<std::uint32_t>(record, 24);
  r.transponder_id = read_at<std::uint32_t>(record, 32);
  r.flags = read_at<std::uint32_t>(record, 40);
  r.strength = read_at<std::uint16_t>(record, 48);
  return r;
}

// Not interchangeable with the passing layout: the transponder id is at 28 here, not 32, and the
// UTC offset has its own byte.
X2TriggerRecord read_trigger_record(const void* record) {
  X2TriggerRecord r;
  r.time_us = read_at<std::uint64_t>(record, 0);
  r.number = read_at<std::uint32_t>(record, 16);
  r.loop_value = read_at<std::uint32_t>(record, 24);
  r.transponder_id = read_at<std::uint32_t>(record, 28);
  r.utc_offset = read_at<std::uint8_t>(record, 38);
  return r;
}

X2ApplianceInfo read_appliance_info(const void* info) {
  const auto* base = static_cast<const unsigned char*>(info);
  X2ApplianceInfo r;
  r.server_version = read_at<std::uint32_t>(info, 16);
  // The texts lie back to back: 122 + 32 = 154, 154 + 64 = 218, 218 + 64 = 282, where the kind
  // byte follows. A larger width would read into the next field.
  r.release = bounded_text(base + 122, 32);
  r.system_setup = bounded_text(base + 154, 64);
  r.timezone = bounded_text(base + 218, 64);
  r.server_kind = read_at<std::uint8_t>(info, 282);
  return r;
}

std::string read_transponder_name(const void* record) {
  return bounded_text(static_cast<const unsigned char*>(record) + kTransponderNameOffset,
                      kTransponderNameWidth);
}

// The mask drops bits 24-31 after the shift: 0x01080000 leaves 8, which gives 7200 seconds.
std::int32_t passing_offset_seconds(std::uint32_t flags) {
  return static_cast<std::int32_t>((flags >> 16) & 0xFFu) * 900;
}

std::int32_t trigger_offset_seconds(std::uint8_t utc_offset) {
  return static_cast<std::int32_t>(utc_offset) * 900;
}

const char* server_kind_text(std::uint8_t kind) {
  switch (kind) {
    case 0: return "X2ProServer";
    case 1: return "X2Server";
    default: return "Unknown";
  }
}

std::string bounded_text(const void* at, std::size_t width) {
  const auto* bytes = static_cast<const char*>(at);
  // The search stops at width, so a 16-byte name without a NUL comes back with all 16 bytes; bytes
  // after a first NUL are dropped.
  const void* nul = std::memchr(bytes, 0, width);
  const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : width;
  return std::string(bytes, length);
}

}  // namespace mylapsx2
