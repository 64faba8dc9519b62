#pragma once
// The passing record: one transponder crossing a timing loop, as every decoder dialect
// produces it and every output consumes it. A plain value; copies are independent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace p3 {

struct Passing {
  std::string msg = "PASSING";
  std::optional<std::string> decoder_id;
  std::optional<std::string> controller_id;
  std::optional<std::uint64_t> request_id;
  std::optional<std::uint64_t> passing_number;
  std::optional<std::uint32_t> transponder;
  std::optional<std::string> rtc_time;
  std::optional<double> strength;
  std::optional<std::uint16_t> hits;
  std::optional<bool> low_battery;
  std::optional<bool> resend;
  std::optional<bool> modified;
  std::optional<bool> gps_locked;
  std::optional<std::string> tran_code;
  std::optional<std::uint32_t> user_flags;
  std::optional<std::uint8_t> driver_id;
  std::optional<std::uint8_t> sport;
  std::optional<double> voltage;
  std::optional<std::int8_t> temperature;
  std::optional<std::uint8_t> car_id;
  std::optional<std::string> loop_id;
  std::optional<std::vector<std::string>> empty_fields;

  bool operator==(const Passing&) const = default;
};

// msg "PASSING", every other field absent.
Passing default_passing();

// "{msg} / {passing_number}", 0 for an absent number.
std::string display_passing(const Passing& p);

// Passing { msg: "PASSING", decoder_id: Some("0A87E5"), controller_id: None, ... }
std::string debug_passing(const Passing& p);

// The JSON object: keys in field order, absent fields left out.
nlohmann::ordered_json passing_to_json_value(const Passing& p);

// Compact JSON text, byte-identical to dump_json(passing_to_json_value(p)).
std::string passing_to_json_text(const Passing& p);

// Compact JSON text of any value. Invalid UTF-8 in strings is replaced, never thrown.
// Floating-point numbers are written as float_text writes them; not finite ones as null.
std::string dump_json(const nlohmann::ordered_json& value);

// The shortest text that reads back as the same double, with ".0" on whole numbers
// ("117.0", "0.1", "1e+16", "inf"). The JSON and debug forms both write floats with it.
std::string float_text(double v);

}  // namespace p3
