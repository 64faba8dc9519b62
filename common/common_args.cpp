#include "common/common_args.hpp"

#include "common/base64.hpp"
#include "logs/log.hpp"

namespace common {

std::vector<cli::OptionDef> add_common_args() {
  using cli::flag;
  using cli::option;
  return {
      flag("verbose", 'v', "verbose", "Enable verbose output").conflicts_with("quite"),
      flag("quite", 'q', "quite", "enable quite mode, reports errors and warning only")
          .conflicts_with("verbose"),
      option("db", 'b', "db",
             "Url string to database; MySql, MongoDB, Postgres or Redis. Examples: "
             "\"mongodb://user:password@localhost:27017/norvoc\", "
             "\"mysql://user:password@localhost:3306/norvoc\", "
             "\"postgresql://user:password@localhost:5432/norvoc\", "
             "\"redis://user:password@localhost:6379/0\"")
          .from_env("DB_URL"),
      option("de", 0, "de", "").hide(),
      option("websocket_port", 'w', "websocket", "WebSocket server port number for JSON messages"),
      option("udp_broadcast_port", 'e', "udp_port",
             "UDP broadcast port for customer specific messages")
          .hide(),
      option("db_connection_pool_size_max", 'y', "",
             "Maximum DB connection pool size, min is by default 1")
          .with_default("10"),
      option("db_connection_timeout_ms", 'c', "", "Connection timeout to database in milliseconds")
          .with_default("1000"),
      option("startup_delay_secs", 's', "startup_delay_secs",
             "messages passing startup delay in secs")
          .with_default("0")
          .hide(),
      add_skip_telemetry_arg(),
  };
}

cli::OptionDef add_skip_telemetry_arg() {
  return cli::flag("skip_telemetry_upload", 0, "skip_telemetry_upload",
                   "skips NORVOC runtime telemetry upload to cloud");
}

std::optional<std::string> decode_dbe_url(std::string_view value) {
  auto bytes = base64_decode_strict(value);
  if (!bytes) {
    logs::warn("common", "Invalid DBE url");
    return std::nullopt;
  }
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string before_colon(const std::optional<std::string>& text) {
  if (!text) return {};
  const auto colon = text->find(':');
  if (colon == std::string::npos) return {};
  return text->substr(0, colon);
}

}  // namespace common
