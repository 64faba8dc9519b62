/*
 * Parses a MySQL URL into a MySqlConfig, stopping at the first part it can't accept and leaving
 * the struct's defaults where the URL is silent.
 */
#include "db/mysql/mysql_config.hpp"

#include "db/url.hpp"

namespace db::mysql {

common::Result<MySqlConfig> parse_mysql_url(std::string_view url) {
  auto parsed = parse_db_url(url);
  if (!parsed) return common::make_error("invalid MySQL URL: " + parsed.error());
  if (parsed->scheme != "mysql") return common::make_error("invalid MySQL URL: scheme is not mysql");
  if (parsed->host.empty()) return common::make_error("invalid MySQL URL: no host");
  MySqlConfig config;
  config.host = parsed->host;
  // Without a port the default 3306 stands.
  if (parsed->port) config.port = *parsed->port;
  config.user = parsed->user.value_or("");
  config.password = parsed->password;
  config.database = parsed->path;
  // A path of "a" selects database a; "a/b" is refused.
  if (config.database.find('/') != std::string::npos) {
    return common::make_error("invalid MySQL URL: the path names more than a database");
  }
  // Only these four exact spellings are accepted, so "TRUE" or an empty value is an error.
  if (auto compress = parsed->query_value("compress")) {
    if (*compress == "true" || *compress == "1") {
      config.compress = true;
    } else if (*compress == "false" || *compress == "0") {
      config.compress = false;
    } else {
      return common::make_error("invalid MySQL URL: compress must be true or false");
    }
  }
  // An empty value counts as no socket.
  if (auto socket = parsed->query_value("socket"); socket && !socket->empty()) config.socket = *socket;
  return config;
}

}  // namespace db::mysql
