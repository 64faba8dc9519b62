#pragma once
// The Redis back end: each passing's JSON text goes into the hash "PASSING" under its
// passing number, and the number is published on the channel "PASSING". It never reads
// back: last_passing_number is always nullopt. Log target "norvoc_redis".
//
// Both go in one server-side script (loaded at connect; one EVALSHA for up to 100
// passings), so a passing is published exactly when its HSET runs. A retry after a lost answer tells the
// script that the passing may be stored: when its field holds its very text, the earlier
// attempt stored and published it and the script leaves it alone, so subscribers hear each
// passing once. A passing offered anew with a number stored already replaces the field and
// is published again. A server or account that refuses scripts gets HSET and PUBLISH as two
// commands (a warning at connect says a lost answer may then publish a passing twice).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/store.hpp"

namespace db::redis {

// HSET <key> [<number>] <json>: the number is left out when there is none (the server
// then refuses the command).
std::vector<std::string> redis_hset_command(const std::string& key, std::optional<std::uint64_t> number,
                                            const std::string& json);
// PUBLISH <channel> [<number>].
std::vector<std::string> redis_publish_command(const std::string& channel,
                                               std::optional<std::uint64_t> number);

// Error texts: "Can't connect to Redis <url>, error: <text>" when the URL is refused,
// "Can't create Redis pool <url>, error: <text>" when no connection opens; the URL is
// shown with its password masked.
common::Result<StoreHandle> redis_connect(const std::string& url, std::uint32_t timeout_ms,
                                          std::uint8_t pool_max);

}  // namespace db::redis
