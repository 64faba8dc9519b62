/*
 * Opens configured MySQL connections, runs plain statements on them and turns client failures into
 * ClientError values. Error texts pass through scrubbed before they leave, so callers can log
 * them. The two predicates then sort an error by its number: is_connection_error decides whether
 * the connection is finished, and the wider is_unreachable_error whether the failure leaves the
 * data unjudged.
 */
#include "db/mysql/mysql_client.hpp"

#include <mutex>

#include <errmsg.h>
#include <mysqld_error.h>

#include "db/url.hpp"

namespace db::mysql {

namespace {

std::once_flag library_once;

std::string scrubbed(const char* text, const MySqlConfig& config) {
  return scrub_secret(text ? text : "", config.password.value_or(""));
}

}  // namespace

// Number and text belong to the handle's latest call, so read them before a rollback or any other
// call on it.
ClientError connection_error(MYSQL* m, const MySqlConfig& config) {
  return ClientError{mysql_errno(m), scrubbed(mysql_error(m), config)};
}

// Statement failures are kept on the statement's own handle; read them before it is closed.
ClientError statement_error(MYSQL_STMT* s, const MySqlConfig& config) {
  return ClientError{mysql_stmt_errno(s), scrubbed(mysql_stmt_error(s), config)};
}

bool is_connection_error(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT: the server closed an idle connection
      return true;
    default:
      return false;
  }
}

bool is_unreachable_error(unsigned code) {
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return true;
  // Adds the server-numbered codes outside the client's range, such as ER_SERVER_SHUTDOWN and
  // 4031.
  if (is_connection_error(code)) return true;
  switch (code) {
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case CR_ERR_NET_UNCOMPRESS:
    case ER_CON_COUNT_ERROR:
    case ER_DISK_FULL:
    case ER_RECORD_FILE_FULL:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_OPTION_PREVENTS_STATEMENT:  // read-only server (e.g. during a fail-over)
      return true;
    default:
      return false;
  }
}

common::Result<ConnectionPtr> open_connection(const MySqlConfig& config) {
  // Library initialisation is not thread-safe, so the first caller does it while concurrent ones
  // wait.
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return common::make_error("out of memory opening a MySQL connection");
  // Options take effect only when set between mysql_init and mysql_real_connect.
  unsigned connect_timeout = config.connect_timeout_s;
  unsigned io_timeout = config.io_timeout_s;
  unsigned local_infile = 0;
  my_bool reconnect = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // A silent reconnect would lose the prepared statements and session settings, such as autocommit
  // off, that callers rely on.
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (config.compress) mysql_optionsv(m.get(), MYSQL_OPT_COMPRESS, nullptr);

  const char* password = config.password ? config.password->c_str() : nullptr;
  const char* database = config.database.empty() ? nullptr : config.database.c_str();
  const char* socket = config.socket ? config.socket->c_str() : nullptr;
  if (!mysql_real_connect(m.get(), config.host.c_str(), config.user.c_str(), password, database,
                          config.port, socket, 0)) {
    // The text is copied out here, before `m` goes out of scope and closes the handle.
    return common::make_error(connection_error(m.get(), config).text);
  }
  auto conn = std::make_unique<Connection>();
  conn->mysql = std::move(m);
  return conn;
}

std::optional<ClientError> execute(Connection& conn, const std::string& sql, const MySqlConfig& config) {
  // The explicit length lets the statement contain zero bytes.
  if (mysql_real_query(conn.mysql.get(), sql.data(), sql.size()) != 0) {
    return connection_error(conn.mysql.get(), config);
  }
  // Statements without rows leave nothing to read; be safe against ones that do.
  if (MYSQL_RES* res = mysql_store_result(conn.mysql.get())) mysql_free_result(res);
  return std::nullopt;
}

}  // namespace db::mysql
