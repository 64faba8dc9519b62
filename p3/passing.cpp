/*
 * Renders a Passing as debug text and as JSON. Each form lists the members by hand in declaration
 * order, so a new member has to be added to both lists. The JSON text is made in two steps, first
 * an ordered_json value and then a recursive writer that hands the library only what it doesn't
 * write itself, such as strings that need escaping. Finite floats go through float_text in both
 * forms and so read alike.
 */
#include "p3/passing.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logs/debug_text.hpp"

namespace p3 {
namespace {

std::string quoted(const std::string& s) { return logs::quoted_debug(s); }

// debug_field picks among these overloads by the type inside the optional. On an exact match a
// plain function wins over the template, so a bool is written as a word although it counts as an
// integral type.
std::string debug_value(const std::string& v) { return quoted(v); }
std::string debug_value(bool v) { return v ? "true" : "false"; }
std::string debug_value(double v) { return float_text(v); }
std::string debug_value(std::int8_t v) { return fmt::format("{}", static_cast<int>(v)); }
std::string debug_value(std::uint8_t v) { return fmt::format("{}", static_cast<unsigned>(v)); }
template <class T>
std::string debug_value(T v) requires std::is_integral_v<T> {
  return fmt::format("{}", v);
}
std::string debug_value(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quoted(v[i]);
  }
  out += "]";
  return out;
}

template <class T>
void debug_field(std::string& out, const char* name, const std::optional<T>& v) {
  // The separator comes first because msg, always present, has already been written when the first
  // optional member is added.
  out += ", ";
  out += name;
  out += ": ";
  if (v) {
    out += "Some(";
    out += debug_value(*v);
    out += ")";
  } else {
    out += "None";
  }
}

// Integers stay signed or unsigned as they were: temperature is stored as a signed number and the
// other integer members as unsigned ones, which selects the matching branch in write_json.
template <class T>
void json_field(nlohmann::ordered_json& j, const char* name, const std::optional<T>& v) {
  if (!v) return;
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                std::is_same_v<T, std::uint32_t>) {
    j[name] = static_cast<std::uint64_t>(*v);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    j[name] = static_cast<std::int64_t>(*v);
  } else {
    j[name] = *v;
  }
}

}  // namespace

Passing default_passing() { return Passing{}; }

std::string display_passing(const Passing& p) {
  return fmt::format("{} / {}", p.msg, p.passing_number.value_or(0));
}

std::string debug_passing(const Passing& p) {
  std::string out = "Passing { msg: " + quoted(p.msg);
  debug_field(out, "decoder_id", p.decoder_id);
  debug_field(out, "controller_id", p.controller_id);
  debug_field(out, "request_id", p.request_id);
  debug_field(out, "passing_number", p.passing_number);
  debug_field(out, "transponder", p.transponder);
  debug_field(out, "rtc_time", p.rtc_time);
  debug_field(out, "strength", p.strength);
  debug_field(out, "hits", p.hits);
  debug_field(out, "low_battery", p.low_battery);
  debug_field(out, "resend", p.resend);
  debug_field(out, "modified", p.modified);
  debug_field(out, "gps_locked", p.gps_locked);
  debug_field(out, "tran_code", p.tran_code);
  debug_field(out, "user_flags", p.user_flags);
  debug_field(out, "driver_id", p.driver_id);
  debug_field(out, "sport", p.sport);
  debug_field(out, "voltage", p.voltage);
  debug_field(out, "temperature", p.temperature);
  debug_field(out, "car_id", p.car_id);
  debug_field(out, "loop_id", p.loop_id);
  debug_field(out, "empty_fields", p.empty_fields);
  out += " }";
  return out;
}

nlohmann::ordered_json passing_to_json_value(const Passing& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["msg"] = p.msg;
  json_field(j, "decoder_id", p.decoder_id);
  json_field(j, "controller_id", p.controller_id);
  json_field(j, "request_id", p.request_id);
  json_field(j, "passing_number", p.passing_number);
  json_field(j, "transponder", p.transponder);
  json_field(j, "rtc_time", p.rtc_time);
  json_field(j, "strength", p.strength);
  json_field(j, "hits", p.hits);
  json_field(j, "low_battery", p.low_battery);
  json_field(j, "resend", p.resend);
  json_field(j, "modified", p.modified);
  json_field(j, "gps_locked", p.gps_locked);
  json_field(j, "tran_code", p.tran_code);
  json_field(j, "user_flags", p.user_flags);
  json_field(j, "driver_id", p.driver_id);
  json_field(j, "sport", p.sport);
  json_field(j, "voltage", p.voltage);
  json_field(j, "temperature", p.temperature);
  json_field(j, "car_id", p.car_id);
  json_field(j, "loop_id", p.loop_id);
  json_field(j, "empty_fields", p.empty_fields);
  return j;
}

namespace {

using Json = nlohmann::ordered_json;

// Texts that need no escaping are written as they are; the rest go through the library's
// escaping, which also replaces invalid UTF-8.
bool plain_json_text(const std::string& s) {
  for (const char c : s) {
    // Where char is signed, a byte of 0x80 or more would be negative and fail the range test,
    // hence the cast. Returning false doesn't mean the text is bad; it only sends it to the
    // library, which checks the UTF-8.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void write_json_string(std::string& out, const std::string& s) {
  if (plain_json_text(s)) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Calls itself for nested values, so the recursion is as deep as the value is nested. No spaces or
// line breaks are written between tokens.
void write_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // An explicit iterator is needed for the keys; a range-based loop over an object yields only
      // the values.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, it.key());
        out += ':';
        write_json(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ',';
        first = false;
        write_json(out, x);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no notation for infinity or NaN, so they become null here, whereas the debug form
      // shows float_text's "inf" or "nan".
      out += std::isfinite(d) ? float_text(d) : "null";
      return;
    }
    default:  // null, booleans, binary
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string float_text(double v) {
  // fmt's default form for a double is the shortest one that reads back as the same value.
  std::string s = fmt::format("{}", v);
  // ".0" is added only if nothing marks the text as a float already: "117" becomes "117.0", while
  // "0.1" and "1e+16" stay. The 'n' in the set catches "inf" and "nan".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string dump_json(const nlohmann::ordered_json& value) {
  std::string out;
  // Only a starting capacity to save regrowth; longer text still fits.
  out.reserve(256);
  write_json(out, value);
  return out;
}

std::string passing_to_json_text(const Passing& p) { return dump_json(passing_to_json_value(p)); }

}  // namespace p3
