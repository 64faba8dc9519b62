/*
 * Turns decoder notifications into small structs, JSON text and log lines. The status and
 * first-contact log functions take the fields of a record that is already parsed, read them into a
 * struct and serialize that into one info line, while parse_network_settings starts from raw bytes
 * and parses the frame itself. A value that can't be read stays absent in the struct, and its key
 * is then missing from the JSON.
 */
#include "p3/msg_other.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "logs/log.hpp"
#include "p3/convertors.hpp"
#include "p3/passing.hpp"

namespace p3 {
namespace {

constexpr std::string_view kOther = "p3::msg_other";
constexpr std::string_view kLib = "p3";

// An absent value adds no key at all, rather than a null. ordered_json keeps insertion order, so
// the order of the put calls is the key order of the output.
template <class T>
void put(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// The first of several fields with the same TOF wins. The pointer refers into the caller's storage
// and is valid only as long as that is.
const P3Field* first(std::span<const P3Field> fields, std::uint8_t tof) {
  for (const auto& f : fields) {
    if (f.tof == tof) return &f;
  }
  return nullptr;
}

}  // namespace

std::string input_voltage_text(std::uint8_t tenths) {
  // The value stays a float up to the formatting: widened to double, 12.1f would print its
  // rounding error as extra digits. 125 gives "12.5V" and 120 gives "12V".
  const float v = static_cast<float>(tenths) / 10.0f;
  // fmt writes the shortest text that reads back as the same float; values here are at most
  // 25.5, so no exponent form appears and whole values carry no ".0".
  std::string s = fmt::format("{}", v);
  s += 'V';
  return s;
}

DecoderStatus read_decoder_status(std::span<const P3Field> fields) {
  DecoderStatus s;
  s.noise = field_u16(fields, 0x01);
  if (const auto g = field_u8(fields, 0x06)) {
    // Other values than 0 and 1 leave gps_locked absent, so an unknown state isn't reported as
    // unlocked.
    if (*g == 1) s.gps_locked = true;
    if (*g == 0) s.gps_locked = false;
  }
  s.temperature = field_u16(fields, 0x07);
  s.sats_in_use = field_u8(fields, 0x0A);
  s.loop_triggers = field_u8(fields, 0x0B);
  if (const auto v = field_u8(fields, 0x0C)) s.input_voltage = input_voltage_text(*v);
  s.decoder_id = field_hex_id(fields, 0x81);
  return s;
}

std::string serialize_decoder_status(const DecoderStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put(j, "decoder_id", s.decoder_id);
  put(j, "noise", s.noise);
  put(j, "gps_locked", s.gps_locked);
  put(j, "temperature", s.temperature);
  put(j, "sats_in_use", s.sats_in_use);
  put(j, "loop_triggers", s.loop_triggers);
  put(j, "input_voltage", s.input_voltage);
  return dump_json(j);
}

void log_decoder_status(std::span<const P3Field> fields) {
  const DecoderStatus s = read_decoder_status(fields);
  logs::info(kOther, "Decoder status {}", serialize_decoder_status(s));
}

FirstContact read_first_contact(std::span<const P3Field> fields) {
  FirstContact c;
  c.decoder_id = field_hex_id(fields, 0x81);
  c.transponder = field_u32(fields, 0x01);
  c.tran_code = field_text(fields, 0x02);
  return c;
}

std::string serialize_first_contact(const FirstContact& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put(j, "decoder_id", c.decoder_id);
  put(j, "transponder", c.transponder);
  put(j, "tran_code", c.tran_code);
  return dump_json(j);
}

void log_first_contact(std::span<const P3Field> fields) {
  logs::info(kOther, "First Contact {}", serialize_first_contact(read_first_contact(fields)));
}

void log_decoder_error(std::span<const P3Field> fields) {
  const std::uint16_t code = field_u16(fields, 0x01).value_or(0);
  const std::string text = field_text(fields, 0x02).value_or(std::string());
  logs::warn(kOther, "Error received from decoder [{}] {}", code, text);
}

std::optional<NetworkSettings> parse_network_settings(std::span<const std::uint8_t> bytes) {
  const P3Message msg = parse_frame(bytes, true);
  if (msg.tor != kTorNetworkSettings) return std::nullopt;
  NetworkSettings ns;
  const P3Field* ip = first(msg.fields, 0x08);
  // The declared length and the bytes held must both be 4, because d[0] to d[3] are read below. A
  // bad address doesn't end the function; the decoder id is still tried.
  if (ip == nullptr || ip->len != 4 || ip->data.size() != 4) {
    logs::warn(kLib, "Decoder response contains no or invalid IP address");
  } else {
    const auto& d = ip->data;
    ns.ip = fmt::format("{}.{}.{}.{}", d[3], d[2], d[1], d[0]);
  }
  const P3Field* id = first(msg.fields, 0x81);
  if (id == nullptr || id->len != 4 || id->data.size() != 4) {
    logs::warn(kLib, "Decoder response contains no or invalid decoder id");
  } else {
    const auto& d = id->data;
    ns.decoder_id = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}", d[3], d[2], d[1], d[0]);
  }
  return ns;
}

}  // namespace p3
