#include "p3/msg_passing.hpp"

#include "p3/convertors.hpp"

namespace p3 {
namespace {

template <class Field>
Passing from_fields(std::span<const Field> fields) {
  Passing p;  // msg "PASSING", everything else absent
  // Read in this order so that warnings appear in a fixed order.
  if (const auto flags = field_u16(fields, 0x08)) {
    p.low_battery = (*flags & 0x1) != 0;
    p.resend = (*flags & 0x2) != 0;
    p.modified = (*flags & 0x4) != 0;
    p.gps_locked = (*flags & 0x8) != 0;
  }
  if (const auto t = field_u8(fields, 0x31)) {
    p.temperature = static_cast<std::int8_t>(static_cast<std::uint8_t>(*t - 100));
  }
  p.decoder_id = field_hex_id(fields, 0x81);
  p.controller_id = field_hex_id(fields, 0x83);
  p.request_id = field_u64(fields, 0x85);
  if (const auto n = field_u32(fields, 0x01)) p.passing_number = *n;
  p.transponder = field_u32(fields, 0x03);
  p.rtc_time = field_time_text(fields, 0x04, 0x10);
  if (const auto s = field_u16(fields, 0x05)) p.strength = static_cast<double>(*s);
  p.hits = field_u16(fields, 0x06);
  p.tran_code = field_text(fields, 0x0A);
  p.user_flags = field_u32(fields, 0x0E);
  p.driver_id = field_u8(fields, 0x0F);
  p.sport = field_u8(fields, 0x14);
  if (const auto v = field_u8(fields, 0x30)) p.voltage = static_cast<double>(*v) / 10.0;
  p.car_id = field_u8(fields, 0x40);
  return p;
}

}  // namespace

Passing passing_from_fields(std::span<const P3Field> fields) { return from_fields(fields); }
Passing passing_from_fields(std::span<const P3FieldView> fields) { return from_fields(fields); }

std::optional<Passing> p3_message_to_passing(P3Message message) {
  if (message.tor != kTorPassing) return std::nullopt;
  return passing_from_fields(std::span<const P3Field>(message.fields));
}

}  // namespace p3
