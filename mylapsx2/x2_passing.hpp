#pragma once
// Turning the values of one SDK passing or passing trigger (or one mock passing) into a
// Passing, logging it and sending it on. Log targets "common" (the passing line) and
// "mylaps_x2::store".

#include <cstdint>
#include <optional>
#include <string>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "mylapsx2/context.hpp"
#include "mylapsx2/sdk_api.hpp"
#include "p3/passing.hpp"

namespace mylapsx2 {

// Largest UTC offset, either way, that a time text can show.
inline constexpr std::int32_t kMaxOffsetSeconds = 86399;

// "+01:00" for 3600, "+05:45" for 20700, "-00:30" for -1800, "+00:00" for 0; seconds only
// when not zero ("+01:00:05"). |offset_s| must be at most kMaxOffsetSeconds.
std::string offset_text(std::int32_t offset_s);

// A time text whose hour has one digit ("2024-05-01T9:05:00.123+02:00") gets "T0" for every
// "T"; any other text comes back unchanged.
std::string with_two_digit_hour(std::string time_text);

// "<date>T<clock><offset>" from the library's date and clock texts for time_us shifted by
// the offset, with the two-digit hour rule applied. An offset beyond kMaxOffsetSeconds can't
// be written: it is taken as 0 (UTC) after a warning. A text that is not UTF-8 stands as "?".
std::string x2_time_text(const sdk::Api& api, std::uint64_t time_us, std::int32_t offset_s);

// The Passing of an X2 record or a mock passing (every other field absent).
p3::Passing x2_passing(std::optional<std::string> decoder_id, std::uint64_t number,
                       std::string name, std::uint32_t transponder, std::uint32_t loop,
                       std::optional<double> strength, std::string time_text, bool resend,
                       std::optional<std::uint32_t> user_flags);

// One SDK record: looks the transponder's name up (empty when the server has none or it is
// not UTF-8), builds the time text and hands the Passing to x2_store_passing.
void x2_log_passing(X2Context& context, sdk::EventDataHandle handle, std::uint32_t number,
                    std::uint32_t transponder, std::uint32_t loop, std::optional<double> strength,
                    std::uint64_t time_us, std::int32_t offset_s, bool resend, std::uint32_t flags);

// Logs the passing (">>> " and its JSON, target "common") and sends it, waiting while the
// channel is full (see passing_send.hpp). When it can't be sent: with the token cancelled the
// error record "Passing not sent, the run is ending <debug form>", else "Can't send passing
// SendError(<debug form>)"; false either way.
bool x2_store_passing(const common::Sender<p3::Passing>& sender,
                      const common::CancellationToken& token, const p3::Passing& passing);

}  // namespace mylapsx2
