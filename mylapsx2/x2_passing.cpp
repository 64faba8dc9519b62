#include "mylapsx2/x2_passing.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/base64.hpp"
#include "common/passing_log.hpp"
#include "logs/log.hpp"
#include "mylapsx2/passing_send.hpp"
#include "mylapsx2/records.hpp"

namespace mylapsx2 {
namespace {

constexpr const char* kStoreTarget = "mylaps_x2::store";
constexpr const char* kSdkTarget = "mylaps_x2::sdk::sdk";
constexpr sdk::BufferSize kLibraryTextBuffer = 128;

// A text the library wrote into `buffer` (its result pointer, or the buffer when it gives
// none); at most the buffer's size is read. "?" when it is not UTF-8.
std::string library_text(const char* result, const std::array<char, kLibraryTextBuffer>& buffer) {
  std::string text;
  if (result == buffer.data() || result == nullptr) {
    text = bounded_text(buffer.data(), buffer.size());
  } else {
    text = bounded_text(result, kLibraryTextBuffer);
  }
  return common::is_valid_utf8(text) ? text : "?";
}

}  // namespace

std::string offset_text(std::int32_t offset_s) {
  const char sign = offset_s < 0 ? '-' : '+';
  const std::int64_t total = std::llabs(static_cast<std::int64_t>(offset_s));
  const auto hours = total / 3600;
  const auto minutes = (total % 3600) / 60;
  const auto seconds = total % 60;
  if (seconds != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, hours, minutes, seconds);
  return fmt::format("{}{:02}:{:02}", sign, hours, minutes);
}

std::string with_two_digit_hour(std::string time_text) {
  static const RE2 one_digit_hour(R"(^\d{4}-\d{2}-\d{2}T\d{1}:.+)");
  if (!RE2::PartialMatch(time_text, one_digit_hour)) return time_text;
  std::string out;
  out.reserve(time_text.size() + 2);
  for (const char c : time_text) {
    out += c;
    if (c == 'T') out += '0';
  }
  return out;
}

std::string x2_time_text(const sdk::Api& api, std::uint64_t time_us, std::int32_t offset_s) {
  if (offset_s > kMaxOffsetSeconds || offset_s < -kMaxOffsetSeconds) {
    logs::warn(kSdkTarget, "UTC offset of {} s can't be shown, passing time given in UTC", offset_s);
    offset_s = 0;
  }
  // Unsigned arithmetic wraps where signed would overflow; the library reads the value as
  // its own 64-bit time.
  const auto local = static_cast<sdk::TimeUs>(
      time_us + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset_s) * 1'000'000));
  std::array<char, kLibraryTextBuffer> date{};
  std::array<char, kLibraryTextBuffer> clock{};
  const std::string date_text =
      library_text(api.mdp_get_date_as_string(date.data(), kLibraryTextBuffer, local), date);
  const std::string clock_text =
      library_text(api.mdp_get_time_as_string(clock.data(), kLibraryTextBuffer, local, 0, 3), clock);
  return with_two_digit_hour(date_text + "T" + clock_text + offset_text(offset_s));
}

p3::Passing x2_passing(std::optional<std::string> decoder_id, std::uint64_t number,
                       std::string name, std::uint32_t transponder, std::uint32_t loop,
                       std::optional<double> strength, std::string time_text, bool resend,
                       std::optional<std::uint32_t> user_flags) {
  p3::Passing p = p3::default_passing();
  p.decoder_id = std::move(decoder_id);
  p.passing_number = number;
  p.transponder = transponder;
  p.rtc_time = std::move(time_text);
  p.strength = strength;
  p.resend = resend;
  p.tran_code = std::move(name);
  p.user_flags = user_flags;
  p.loop_id = std::to_string(loop);
  return p;
}

void x2_log_passing(X2Context& context, sdk::EventDataHandle handle, std::uint32_t number,
                    std::uint32_t transponder, std::uint32_t loop, std::optional<double> strength,
                    std::uint64_t time_us, std::int32_t offset_s, bool resend, std::uint32_t flags) {
  const sdk::Api& api = *context.api;
  std::string name;
  const sdk::ApplianceHandle appliance = api.mta_eventdata_get_appliance_handle(handle);
  if (const void* record = api.mta_transponder_find(appliance, transponder)) {
    name = read_transponder_name(record);
    if (!common::is_valid_utf8(name)) name.clear();
  }
  auto passing = x2_passing(context.decoder_id, number, std::move(name), transponder, loop,
                            strength, x2_time_text(api, time_us, offset_s), resend, flags);
  if (!x2_store_passing(context.sender, context.token, passing) && !context.token.is_cancelled()) {
    context.fatal = "Can't send passing " + p3::debug_passing(passing);
    context.token.cancel();
  }
}

bool x2_store_passing(const common::Sender<p3::Passing>& sender,
                      const common::CancellationToken& token, const p3::Passing& passing) {
  common::log_passing_json({passing});
  if (send_passing_blocking(sender, passing, token)) return true;
  if (token.is_cancelled()) {
    // The outputs were a whole channel behind when the run ended: say which passing they miss.
    logs::error(kStoreTarget, "Passing not sent, the run is ending {}", p3::debug_passing(passing));
  } else {
    logs::error(kStoreTarget, "Can't send passing SendError({})", p3::debug_passing(passing));
  }
  return false;
}

}  // namespace mylapsx2
