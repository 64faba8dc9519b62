#pragma once
// Text-in, text-out conversions for the Java program's bridge library: P3 bytes as
// hexadecimal text to JSON, JSON requests to P3 frames, local date-time texts to epoch
// milliseconds. Pure functions (apart from the time zone): no state, thread-safe, never
// throw for any input; every bad input gives a text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p3 {

// The bytes of hexadecimal text (two digits per byte, either case, nothing else); none for an
// odd length or any other character.
std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view text);
// Two upper-case digits per byte, no separators.
std::string hex_from_bytes(const std::vector<std::uint8_t>& bytes);

// The hex text through a fresh P3 stream: the JSON array of the passings found; without
// passings the array of VERSION and STATUS objects; "[]" for nothing usable;
// "Invalid hex data <input>" for bad hex.
std::string p3_bytes_to_json(std::string_view hex);

// One network-settings frame as hex: "192.168.1.100;00:0A:87:E5", or
// "Invalid hex data <input>" for bad hex or a frame without both values.
std::string network_hex_to_text(std::string_view hex);

// A request {"msg":"VERSION"|"NETWORKSETTINGS","empty_fields":[...]} (or the two-element
// array form) to the request frame as upper-case hex; the empty text for another name;
// "Invalid JSON `<input>`" for anything unreadable, also for a member given twice.
std::string encode_p3_msg(std::string_view json);

// "2025-08-02 10:20:30.123" read as the machine's local time at that date to milliseconds
// since 1970-01-01 00:00:00 UTC, as decimal text; "0" (and an error record, target p3) for a
// text of any other form.
std::string time_text_to_millis(std::string_view text);

}  // namespace p3
