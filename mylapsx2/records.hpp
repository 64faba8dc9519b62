#pragma once
// Readers of the records the SDK hands to the callbacks. Each reads its fields at fixed
// byte offsets with memcpy (no alignment or layout assumed; numbers little-endian as on
// every platform the library runs on), and each text is bounded by its field's width:
// a text without a NUL within its field ends at the field's end. The pointer must point at
// at least the record's size in bytes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace mylapsx2 {

struct X2PassingRecord {
  std::uint64_t time_us = 0;         // offset 0: passing time, microseconds, UTC
  std::uint32_t number = 0;          // offset 16
  std::uint32_t loop_value = 0;      // offset 24
  std::uint32_t transponder_id = 0;  // offset 32
  std::uint32_t flags = 0;           // offset 40: bits 16-23 the UTC offset in 15-minute units
  std::uint16_t strength = 0;        // offset 48
};
inline constexpr std::size_t kPassingRecordSize = 50;

struct X2TriggerRecord {
  std::uint64_t time_us = 0;         // offset 0
  std::uint32_t number = 0;          // offset 16
  std::uint32_t loop_value = 0;      // offset 24
  std::uint32_t transponder_id = 0;  // offset 28
  std::uint8_t utc_offset = 0;       // offset 38: UTC offset in 15-minute units
};
inline constexpr std::size_t kTriggerRecordSize = 39;

struct X2ApplianceInfo {
  std::uint32_t server_version = 0;  // offset 16
  std::string release;               // offset 122, up to 32 bytes
  std::string system_setup;          // offset 154, up to 64 bytes
  std::string timezone;              // offset 218, up to 64 bytes
  std::uint8_t server_kind = 0;      // offset 282
};
inline constexpr std::size_t kApplianceInfoSize = 288;

// The transponder record of mta_transponder_find: 40 bytes, the name in the 16 at offset 24.
inline constexpr std::size_t kTransponderRecordSize = 40;
inline constexpr std::size_t kTransponderNameOffset = 24;
inline constexpr std::size_t kTransponderNameWidth = 16;

X2PassingRecord read_passing_record(const void* record);
X2TriggerRecord read_trigger_record(const void* record);
X2ApplianceInfo read_appliance_info(const void* info);
// The name's bytes as stored (not checked for UTF-8).
std::string read_transponder_name(const void* record);

// UTC offset in seconds of a passing's flags word (bits 16-23 times 900).
std::int32_t passing_offset_seconds(std::uint32_t flags);
// UTC offset in seconds of a trigger's offset byte (times 900).
std::int32_t trigger_offset_seconds(std::uint8_t utc_offset);

// "X2ProServer" (0), "X2Server" (1), "Unknown" (anything else).
const char* server_kind_text(std::uint8_t kind);

// A NUL-terminated text of at most `width` bytes at `at` (ends at the width without a NUL).
std::string bounded_text(const void* at, std::size_t width);

}  // namespace mylapsx2
