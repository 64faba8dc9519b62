// P3 bytes given as hexadecimal text to JSON, and a discovery answer to "ip;id".

#include <nlohmann/json.hpp>

#include "p3/bridge.hpp"
#include "p3/convertors.hpp"
#include "p3/lib.hpp"
#include "p3/msg_other.hpp"
#include "p3/passing.hpp"

namespace p3 {
namespace {

// Returns -1 for a character that is no digit, because 0 is a valid value. Plain range checks keep
// the result independent of the locale.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// This text goes back in place of the normal result, so callers can tell it from JSON by its
// start: the JSON answers begin with "[".
std::string invalid_hex(std::string_view input) {
  return "Invalid hex data " + std::string(input);
}

// The cases are decimal while frames are usually read in hexadecimal: a field byte of 13 is 19, so
// "TranX Pro". Unlisted values still give a name, so the key is kept.
std::string decoder_type_name(std::uint8_t value) {
  switch (value) {
    case 16: return "AMBrc";
    case 17: return "AMBMX";
    case 18: return "TranX";
    case 19: return "TranX Pro";
    case 20: return "ChipX";
    default: return "Unknown";
  }
}

std::string gps_name(std::uint8_t value) {
  switch (value) {
    case 0: return "none";
    case 1: return "attached";
    case 2: return "locked";
    default: return "unknown";
  }
}

// The ordered type keeps keys in the order they are assigned; the default nlohmann type would sort
// them. Moving a line here changes the output text.
nlohmann::ordered_json version_json(std::span<const P3Field> fields) {
  nlohmann::ordered_json j;
  j["msg"] = "VERSION";
  if (auto id = field_hex_id(fields, 0x81)) j["decoder_id"] = *id;
  if (auto type = field_u8(fields, 0x01)) j["decoder_type"] = decoder_type_name(*type);
  return j;
}

// Field numbers have a meaning only within their message type: 0x01 is the noise here but the
// decoder type in a version message. Each key is written only if its lookup returns a value.
nlohmann::ordered_json status_json(std::span<const P3Field> fields) {
  nlohmann::ordered_json j;
  j["msg"] = "STATUS";
  if (auto id = field_hex_id(fields, 0x81)) j["decoder_id"] = *id;
  if (auto v = field_u16(fields, 0x01)) j["noise"] = *v;
  if (auto v = field_u8(fields, 0x06)) j["gps"] = gps_name(*v);
  if (auto v = field_u16(fields, 0x07)) j["temperature"] = *v;
  if (auto v = field_u8(fields, 0x0A)) j["sat_in_use"] = *v;
  if (auto v = field_u8(fields, 0x0B)) j["loop_triggers"] = *v;
  if (auto v = field_u8(fields, 0x0C)) j["input_voltage"] = *v;
  return j;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view text) {
  // An even length also keeps text[i + 1] below inside the text. Separators are not skipped, so
  // "8E 02" is refused here for its five characters.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "AF" gives 10 * 16 + 15 = 175.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

std::string hex_from_bytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first, always two digits, so 0x05 becomes "05" and bytes_from_hex can read the
    // result back.
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

std::string p3_bytes_to_json(std::string_view hex) {
  const auto bytes = bytes_from_hex(hex);
  if (!bytes) return invalid_hex(hex);
  P3Stream stream;  // fresh for every call: nothing is carried over
  // Fills stream.messages as well as returning the passings, so it must run before the loop over
  // the messages below.
  const DecoderOutput out = process_p3_stream(stream, *bytes);

  std::string json = "[";
  auto append = [&json](const std::string& item) {
    // The text starts as "[", so a size above 1 means an item is already there and a comma is due.
    if (json.size() > 1) json += ',';
    json += item;
  };
  // Passings take precedence: with even one present, version and status messages in the same bytes
  // are left out. Otherwise those two kinds are written in message order and other kinds are
  // skipped.
  if (!out.passings.empty()) {
    for (const Passing& p : out.passings) append(passing_to_json_text(p));
  } else {
    for (const P3Message& m : stream.messages) {
      if (m.tor == kTorVersion) append(dump_json(version_json(m.fields)));
      if (m.tor == kTorStatus) append(dump_json(status_json(m.fields)));
    }
  }
  json += ']';
  return json;
}

// Bad digits, bytes that do not parse as network settings, and settings lacking the ip or the id
// all end in the same error text. The optionals are read only after that check.
std::string network_hex_to_text(std::string_view hex) {
  const auto bytes = bytes_from_hex(hex);
  if (!bytes) return invalid_hex(hex);
  const auto settings = parse_network_settings(*bytes);
  // An answer without a decoder id can't be told from one of a broken decoder: refused.
  if (!settings || !settings->ip || !settings->decoder_id) return invalid_hex(hex);
  return *settings->ip + ";" + *settings->decoder_id;
}

}  // namespace p3
