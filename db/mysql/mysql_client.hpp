#pragma once
// Thin RAII layer over MariaDB Connector/C: owners for MYSQL and MYSQL_STMT handles, one
// way to open a connection from a MySqlConfig, and the client's errors in our form.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <mysql.h>

#include "common/result.hpp"
#include "db/mysql/mysql_config.hpp"

namespace db::mysql {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// A client or server error: its number and its text, the password already removed.
struct ClientError {
  unsigned code = 0;
  std::string text;
};

// One open connection and the statements prepared on it. The statements are closed
// before the connection (member order).
struct Connection {
  MysqlPtr mysql;
  StmtPtr insert;        // the one-row insert, prepared on first use
  StmtPtr insert_chunk;  // the multi-row insert of a full chunk, prepared on first use
  StmtPtr commit_mark;   // the commit table's row of this connection, prepared on first use
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  bool transactions = false;  // autocommit off: each chunk is a transaction of its own
  std::string writer;         // this connection's row in the commit table, once it has one
  std::uint64_t chunks = 0;   // chunks this connection committed
};
using ConnectionPtr = std::unique_ptr<Connection>;

// Opens a connection: utf8mb4, the config's connect/read/write time-outs, optional
// compression, no automatic reconnect, LOCAL INFILE off. The error text is the client's.
common::Result<ConnectionPtr> open_connection(const MySqlConfig& config);

ClientError connection_error(MYSQL* m, const MySqlConfig& config);
ClientError statement_error(MYSQL_STMT* s, const MySqlConfig& config);

// True for the errors after which the connection is of no further use (server gone or
// restarted, connection lost or killed); a fresh connection may then succeed.
bool is_connection_error(unsigned code);

// True for the errors that say nothing about the data of a statement: the client's own
// (no answer, time-out, lost connection: 2000-2999), the connection errors above and the
// server's passing states (lock wait time-out, deadlock, read-only, disk or table full).
// Any other error is the server refusing the statement for what it holds.
bool is_unreachable_error(unsigned code);

// Runs a statement that returns no rows.
std::optional<ClientError> execute(Connection& conn, const std::string& sql, const MySqlConfig& config);

}  // namespace db::mysql
