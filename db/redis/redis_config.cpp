/*
 * Turns a URL split by parse_db_url into a RedisConfig, refusing what the client can't use and
 * keeping the struct's defaults for absent parts.
 */
#include "db/redis/redis_config.hpp"

#include <charconv>

#include "db/url.hpp"

namespace db::redis {

common::Result<RedisConfig> parse_redis_url(std::string_view url) {
  auto parsed = parse_db_url(url);
  if (!parsed) return common::make_error("invalid Redis URL: " + parsed.error());
  if (parsed->scheme == "rediss") {
    return common::make_error("TLS connections (rediss) are not supported");
  }
  if (parsed->scheme != "redis") {
    return common::make_error("unsupported Redis URL scheme " + parsed->scheme);
  }
  if (parsed->host.empty()) return common::make_error("invalid Redis URL: no host");
  RedisConfig config;
  config.host = parsed->host;
  if (parsed->port) config.port = *parsed->port;
  // An empty user stays unset, since open_context would otherwise send it as an extra AUTH word
  // before the password.
  if (parsed->user && !parsed->user->empty()) config.user = parsed->user;
  config.password = parsed->password;
  if (!parsed->path.empty()) {
    const std::string& p = parsed->path;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), config.database);
    // Both tests are needed: "3x" parses as 3 without an error but stops at the x, while
    // 4294967296 overflows 32 bits and sets ec.
    if (ec != std::errc{} || ptr != p.data() + p.size()) {
      return common::make_error("invalid Redis URL: the database must be a number");
    }
  }
  return config;
}

}  // namespace db::redis
