#pragma once
// The passing line of a RaceResult decoder: at least 8 ";"-separated fields (empty ones
// count), the passing number first, or "#P" first and everything one field further on.
//
// Pure apart from the clock of the TimeSource; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "norvoc/time_sync.hpp"
#include "p3/passing.hpp"

namespace norvoc::rr {

inline constexpr std::size_t kPassingFieldsMin = 8;

// The Passing of a line's fields (at least kPassingFieldsMin of them). Numbers that can't be
// read count as 0; loop_id, resend, voltage, temperature and decoder_id are present when the
// line reaches their field.
p3::Passing rr_passing(const std::vector<std::string_view>& fields, const TimeSource& time);

// The passing time of a date and a time text of the decoder, a local wall-clock reading, with
// the converter's UTC offset in force at that reading (not the offset of now):
// "2024-05-01T12:34:56.789+02:00" ("Z" for a zero offset). A date containing "0000" is
// today's local date; a time without fraction gets ".000". Texts that don't read as a date
// and time give "1970-01-01T00:00:00.000Z".
std::string rr_passing_time(std::string_view date, std::string_view time_of_day, const TimeSource& time);

}  // namespace norvoc::rr
