#pragma once
// Connection settings of the MySQL back end, read from a "mysql://" URL:
//   mysql://[user[:password]@]host[:port][/database][?compress=true][&socket=/path]

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace db::mysql {

struct MySqlConfig {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::optional<std::string> password;  // nullopt: log in without one
  std::string database;                 // empty: none selected
  std::optional<std::string> socket;    // a Unix socket path instead of TCP for "localhost"
  bool compress = false;                // compressed protocol ("compress=true")
  unsigned connect_timeout_s = 1;       // seconds, at least 1
  unsigned io_timeout_s = 10;           // read and write time-out, seconds, at least 1
};

// Error texts never hold the URL or the password.
common::Result<MySqlConfig> parse_mysql_url(std::string_view url);

}  // namespace db::mysql
