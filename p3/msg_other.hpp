#pragma once
// Decoder notifications (status, first contact, error) and network settings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "p3/helpers.hpp"

namespace p3 {

// A decoder status record (TOR 0x0002); declaration order is the JSON key order.
struct DecoderStatus {
  std::optional<std::string> decoder_id;      // 0x81, "0A87E5"
  std::optional<std::uint16_t> noise;         // 0x01
  std::optional<bool> gps_locked;             // 0x06: 1 true, 0 false, other absent
  std::optional<std::uint16_t> temperature;   // 0x07, raw value
  std::optional<std::uint8_t> sats_in_use;    // 0x0A
  std::optional<std::uint8_t> loop_triggers;  // 0x0B
  std::optional<std::string> input_voltage;   // 0x0C in tenths of a volt, as "12.5V"

  bool operator==(const DecoderStatus&) const = default;
};

// A first-contact record (TOR 0x0045).
struct FirstContact {
  std::optional<std::string> decoder_id;    // 0x81
  std::optional<std::uint32_t> transponder;  // 0x01
  std::optional<std::string> tran_code;     // 0x02

  bool operator==(const FirstContact&) const = default;
};

// A decoder's answer to the discovery request (TOR 0x0016).
struct NetworkSettings {
  std::optional<std::string> ip;          // "192.168.0.1"
  std::optional<std::string> decoder_id;  // "00:0A:87:E5"

  bool operator==(const NetworkSettings&) const = default;
};

DecoderStatus read_decoder_status(std::span<const P3Field> fields);
// Compact JSON, keys in declaration order, absent values left out ({} when none).
// input_voltage is a JSON string ("12.5V").
std::string serialize_decoder_status(const DecoderStatus& status);
// info "Decoder status <json>", target p3::msg_other.
void log_decoder_status(std::span<const P3Field> fields);

FirstContact read_first_contact(std::span<const P3Field> fields);
std::string serialize_first_contact(const FirstContact& contact);
// info "First Contact <json>", target p3::msg_other.
void log_first_contact(std::span<const P3Field> fields);

// warn "Error received from decoder [<code>] <text>", target p3::msg_other.
void log_decoder_error(std::span<const P3Field> fields);

// "12.5V" from the byte 125: shortest text of byte/10 as a 32-bit float, no trailing ".0".
std::string input_voltage_text(std::uint8_t tenths);

// Reads one received datagram. Nothing unless it is a valid network-settings frame.
// Missing or malformed values are absent, with a warning (target p3).
std::optional<NetworkSettings> parse_network_settings(std::span<const std::uint8_t> bytes);

}  // namespace p3
