#pragma once
// The passing items of ProChip messages: fixed-width texts of a V1 "Store" message and
// key=value lists of a V2 "Passing" message, each giving at most one Passing.
//
// Pure functions apart from debug/warn records (target norvoc::prochip); safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p3/passing.hpp"

namespace norvoc::prochip {

enum class ProchipItemFormat : std::uint8_t {
  KeyValue = 0,    // V2 "Passing": c=...|d=...|t=...
  FixedWidth = 1,  // V1 "Store": code, time of day and date at fixed byte positions
};

// The passings of a message's items, in item order. Every passing has msg "Passing" and, when
// the message has an id, that id read as a decimal number (0 when it is not one) as its
// passing_number. A V1 item gives a passing also without a usable time; a V2 item only with
// a transponder code and a time.
std::vector<p3::Passing> prochip_passing_record(ProchipItemFormat format, const std::vector<std::string>& items,
                                                const std::optional<std::string>& message_id);

// The key=value pairs of one V2 item, pieces separated by "|". A piece without exactly one
// "=" counts as an empty key with an empty value; a later key replaces an earlier one.
std::map<std::string, std::string> prochip_item_map(std::string_view item);

// Reads "YYMMDD-H:MM:SS[.fff]+00:00" into passing.rtc_time as "2023-01-15T10:20:30.123+00:00"
// (milliseconds, cut). On failure warns "DT parsing error ..." and leaves rtc_time as it was.
void prochip_parse_time(std::string_view text, p3::Passing& passing);

}  // namespace norvoc::prochip
