#pragma once
// Connection settings of the Redis back end, read from a "redis://" URL:
//   redis://[[user]:password@]host[:port][/database]
// TLS ("rediss://") is not supported: the connection would go out in clear.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace db::redis {

struct RedisConfig {
  std::string host;
  std::uint16_t port = 6379;
  std::optional<std::string> user;      // sent with AUTH only together with a password
  std::optional<std::string> password;  // nullopt: no AUTH
  std::uint32_t database = 0;           // SELECTed when not 0
  std::uint32_t connect_timeout_ms = 1000;  // at least 1
  std::uint32_t io_timeout_ms = 10000;      // per command, at least 1
};

// Error texts never hold the URL or the password.
common::Result<RedisConfig> parse_redis_url(std::string_view url);

}  // namespace db::redis
