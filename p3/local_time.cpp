#include "p3/local_time.hpp"

#include <ctime>

namespace p3 {

std::optional<std::int64_t> utc_offset_at(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &t) != 0) return std::nullopt;
  const std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(as_utc - t);
#else
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(local.tm_gmtoff);
#endif
}

std::int64_t local_to_unix_seconds(std::int64_t local_seconds) {
  return local_to_unix_seconds(local_seconds, utc_offset_at);
}

std::int64_t local_to_unix_seconds(std::int64_t local_seconds, const OffsetAt& offset_at) {
  // Offsets never change twice within two days, so the offsets a day before and a day after
  // are the only candidates; one is valid when the instant it gives has that offset.
  constexpr std::int64_t kDay = 86400;
  const auto early = offset_at(local_seconds - kDay);
  const auto late = offset_at(local_seconds + kDay);
  auto valid = [&](const std::optional<std::int64_t>& offset) {
    return offset && offset_at(local_seconds - *offset) == offset;
  };
  if (valid(early)) return local_seconds - *early;  // also the first of a repeated hour
  if (valid(late)) return local_seconds - *late;
  if (early) return local_seconds - *early;  // skipped hour
  if (late) return local_seconds - *late;
  const auto now = offset_at(static_cast<std::int64_t>(std::time(nullptr)));
  return local_seconds - now.value_or(0);
}

}  // namespace p3
