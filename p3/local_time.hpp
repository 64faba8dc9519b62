#pragma once
// The machine's time zone: UTC offsets by the platform's rules (TZ on POSIX systems, the
// system setting on Windows). The only place in p3 that asks the platform about local time.

#include <cstdint>
#include <functional>
#include <optional>

namespace p3 {

// Seconds east of UTC in force at the instant (seconds since 1970-01-01 00:00:00 UTC).
// None when the platform can't tell for that instant (Windows before 1970 or after 3000).
std::optional<std::int64_t> utc_offset_at(std::int64_t unix_seconds);

// The instant named by a local wall-clock time, given as the seconds that wall-clock reading
// would be after 1970-01-01 00:00:00 if it were UTC. The offset is the one in force at that
// wall-clock time; of a time that occurs twice (clocks set back) the first occurrence is
// taken, and a time skipped when clocks go forward is read with the offset before the change
// (02:30 becomes 03:30 summer time). Where the platform can't tell, today's offset is used.
std::int64_t local_to_unix_seconds(std::int64_t local_seconds);

// The same rule with the offsets that `offset_at` gives for an instant (seconds east of UTC,
// nullopt where it can't tell), for callers that bring their own time zone (tests, an
// injected clock).
using OffsetAt = std::function<std::optional<std::int64_t>(std::int64_t unix_seconds)>;
std::int64_t local_to_unix_seconds(std::int64_t local_seconds, const OffsetAt& offset_at);

}  // namespace p3
