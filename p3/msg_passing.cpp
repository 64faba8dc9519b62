/*
 * Builds a Passing from the fields of a record, with one template serving both the owning fields
 * and the views. A table made at compile time maps each TOF byte to a slot, a single scan notes
 * the first field for each slot, and the values are then read in a fixed order, whatever order the
 * frame had.
 */
#include "p3/msg_passing.hpp"

#include <algorithm>
#include <array>

#include "p3/convertors.hpp"
#include "p3/field_value.hpp"

namespace p3 {
namespace {

// The TOFs a passing is made of, in the order they are read (the order of any warnings).
enum Slot : std::uint8_t {
  // These values index the array in fill, so they must run from 0 without gaps, with kSlots last
  // as their count and kNoSlot outside the range.
  kFlags, kTemperature, kDecoderId, kControllerId, kRequestId, kNumber, kTransponder, kTime,
  kTime2, kStrength, kHits, kCode, kUserFlags, kDriver, kSport, kVoltage, kCar, kSlots,
  kNoSlot = 0xFF
};

constexpr std::array<std::uint8_t, 256> make_slots() {
  std::array<std::uint8_t, 256> s{};
  // Zero is a real slot (kFlags), so a table left zeroed would treat every unlisted TOF as flags.
  for (auto& x : s) x = kNoSlot;
  s[0x08] = kFlags;
  s[0x31] = kTemperature;
  s[0x81] = kDecoderId;
  s[0x83] = kControllerId;
  s[0x85] = kRequestId;
  s[0x01] = kNumber;
  s[0x03] = kTransponder;
  s[0x04] = kTime;
  s[0x10] = kTime2;
  s[0x05] = kStrength;
  s[0x06] = kHits;
  s[0x0A] = kCode;
  s[0x0E] = kUserFlags;
  s[0x0F] = kDriver;
  s[0x14] = kSport;
  s[0x30] = kVoltage;
  s[0x40] = kCar;
  return s;
}
constexpr std::array<std::uint8_t, 256> kSlotOf = make_slots();

template <class Field>
void fill(Passing& p, std::span<const Field> fields) {
  // One pass finds the first field of each TOF; later ones are never read.
  // (Indices rather than pointers: a small array is cleared with plain stores.)
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::uint32_t idx[kSlots];
  for (auto& i : idx) i = kNone;
  // Indices stay below kNone, so a stored index can't be mistaken for "not found".
  const std::size_t count = std::min<std::size_t>(fields.size(), kNone);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t slot = kSlotOf[fields[i].tof];
    if (slot != kNoSlot && idx[slot] == kNone) idx[slot] = static_cast<std::uint32_t>(i);
  }
  auto at = [&](Slot slot) -> const Field* {
    return idx[slot] == kNone ? nullptr : &fields[idx[slot]];
  };
  // Flags 0x0009 set low_battery and gps_locked to true and the other two to false; without the
  // field all four are left untouched.
  if (const auto flags = detail::u16_impl(at(kFlags))) {
    p.low_battery = (*flags & 0x1) != 0;
    p.resend = (*flags & 0x2) != 0;
    p.modified = (*flags & 0x4) != 0;
    p.gps_locked = (*flags & 0x8) != 0;
  }
  if (const auto t = detail::u8_impl(at(kTemperature))) {
    // The byte holds the temperature plus 100, and the subtraction wraps in 8 bits: 125 gives 25,
    // while 90 gives 246, which is -10 as a signed byte.
    p.temperature = static_cast<std::int8_t>(static_cast<std::uint8_t>(*t - 100));
  }
  p.decoder_id = detail::hex_id_impl(at(kDecoderId));
  p.controller_id = detail::hex_id_impl(at(kControllerId));
  p.request_id = detail::u64_impl(at(kRequestId));
  if (const auto n = detail::u32_impl(at(kNumber))) p.passing_number = *n;
  p.transponder = detail::u32_impl(at(kTransponder));
  p.rtc_time = detail::time_impl(at(kTime), at(kTime2));
  if (const auto s = detail::u16_impl(at(kStrength))) p.strength = static_cast<double>(*s);
  p.hits = detail::u16_impl(at(kHits));
  p.tran_code = detail::text_impl(at(kCode));
  p.user_flags = detail::u32_impl(at(kUserFlags));
  p.driver_id = detail::u8_impl(at(kDriver));
  p.sport = detail::u8_impl(at(kSport));
  if (const auto v = detail::u8_impl(at(kVoltage))) p.voltage = static_cast<double>(*v) / 10.0;
  p.car_id = detail::u8_impl(at(kCar));
}

}  // namespace

Passing passing_from_fields(std::span<const P3Field> fields) {
  Passing p;  // msg "PASSING", everything else absent
  fill(p, fields);
  return p;
}

Passing passing_from_fields(std::span<const P3FieldView> fields) {
  Passing p;
  fill(p, fields);
  return p;
}

// `out` must hold a default Passing: flags, temperature, number, strength and voltage are assigned
// only when their field is readable, so a reused record would keep its old values there.
void passing_from_fields_into(std::span<const P3FieldView> fields, Passing& out) {
  fill(out, fields);
}

std::optional<Passing> p3_message_to_passing(P3Message message) {
  if (message.tor != kTorPassing) return std::nullopt;
  return passing_from_fields(std::span<const P3Field>(message.fields));
}

}  // namespace p3
