#include "db/mysql/mysql_store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "db/mysql/mysql_client.hpp"
#include "db/pool.hpp"
#include "db/socket_abort.hpp"
#include "db/utf8.hpp"
#include "logs/log.hpp"

namespace db::mysql {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS passings ("
    "id BIGINT NOT NULL AUTO_INCREMENT, "
    "passing_number BIGINT, "
    "decoder_id TEXT, "
    "`time` TEXT, "
    "tran_code TEXT, "
    "transponder TEXT, "
    "strength FLOAT, "
    "loop_id TEXT, "
    "hits MEDIUMINT, "
    "low_battery TINYINT(1), "
    "resend TINYINT(1), "
    "modified TINYINT(1), "
    "gps_locked TINYINT(1), "
    "inserted TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "PRIMARY KEY (id)"
    ") DEFAULT CHARSET=utf8mb4";

const char* const kInsert =
    "INSERT INTO passings (passing_number, `time`, decoder_id, tran_code, transponder, strength, "
    "loop_id, hits, low_battery, resend, modified, gps_locked) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

const char* const kCreateCommits =
    "CREATE TABLE IF NOT EXISTS norvoc_commits ("
    "writer CHAR(32) NOT NULL, "
    "seq BIGINT UNSIGNED NOT NULL, "
    "updated TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "PRIMARY KEY (writer)"
    ") ENGINE=InnoDB DEFAULT CHARSET=ascii";

const char* const kCommitMark =
    "INSERT INTO norvoc_commits (writer, seq) VALUES (?, ?) ON DUPLICATE KEY UPDATE seq = ?";

std::string commit_mark(const std::string& writer, std::uint64_t chunk) {
  return writer + ":" + std::to_string(chunk);
}

const char* const kLastPassing =
    "SELECT passing_number FROM passings WHERE resend = 0 ORDER BY inserted DESC, id DESC LIMIT 1";

namespace {

constexpr const char* kMysqlStoreTarget = "norvoc_mysql";
constexpr const char* kTableEngine =
    "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'passings'";
// Longest wait for a connection where the store sets no limit of its own.
constexpr std::chrono::milliseconds kUnboundedWait{30000};
// An idle connection older than this is pinged before use, so a server that closed it
// meanwhile costs a reconnect rather than a failed insert.
constexpr std::chrono::seconds kPingAfterIdle{30};

constexpr std::size_t kColumnCount = 12;
// A multi-row INSERT holds at most this many rows, and ends early once its texts reach
// kChunkTextBytes, so that a statement stays far below any server's max_allowed_packet.
constexpr std::size_t kChunkRows = 500;
constexpr std::size_t kChunkTextBytes = 256 * 1024;

// kInsert with one more value list per row after the first.
std::string insert_statement(std::size_t rows) {
  static const std::string more = ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  std::string sql = kInsert;
  sql.reserve(sql.size() + (rows - 1) * more.size());
  for (std::size_t i = 1; i < rows; ++i) sql += more;
  return sql;
}

std::size_t text_bytes(const p3::Passing& p) {
  std::size_t n = 0;
  for (const auto* text : {&p.rtc_time, &p.decoder_id, &p.tran_code, &p.loop_id}) {
    if (*text) n += (*text)->size();
  }
  return n;
}

// Rows of the commit table older than this are removed when a store opens: a retry asks
// about its chunk within the converter's run.
constexpr const char* kForgetCommits = "DELETE FROM norvoc_commits WHERE updated < NOW() - INTERVAL 7 DAY";

using Rows = std::span<const p3::Passing* const>;

// The end of the chunk that starts at `begin`: at least one row.
std::size_t chunk_end(Rows passings, std::size_t begin) {
  std::size_t end = begin;
  std::size_t bytes = 0;
  while (end < passings.size() && end - begin < kChunkRows) {
    bytes += text_bytes(*passings[end]);
    if (end > begin && bytes > kChunkTextBytes) break;
    ++end;
  }
  return end;
}

// The twelve bound values of one insert, with storage that outlives the execute call.
class InsertBinds {
 public:
  explicit InsertBinds(const p3::Passing& p) {
    std::memset(binds_.data(), 0, sizeof(MYSQL_BIND) * binds_.size());
    unsigned_value(0, p.passing_number);
    text(1, p.rtc_time);
    text(2, p.decoder_id);
    text(3, p.tran_code);
    unsigned_value(4, p.transponder ? std::optional<std::uint64_t>(*p.transponder) : std::nullopt);
    if (p.strength) {
      doubles_[0] = *p.strength;
      binds_[5].buffer_type = MYSQL_TYPE_DOUBLE;
      binds_[5].buffer = &doubles_[0];
    } else {
      binds_[5].buffer_type = MYSQL_TYPE_NULL;
    }
    text(6, p.loop_id);
    unsigned_value(7, p.hits ? std::optional<std::uint64_t>(*p.hits) : std::nullopt);
    flag(8, p.low_battery);
    flag(9, p.resend);
    flag(10, p.modified);
    flag(11, p.gps_locked);
  }
  InsertBinds(const InsertBinds&) = delete;
  InsertBinds& operator=(const InsertBinds&) = delete;

  MYSQL_BIND* data() { return binds_.data(); }

 private:
  void unsigned_value(std::size_t i, std::optional<std::uint64_t> v) {
    if (!v) {
      binds_[i].buffer_type = MYSQL_TYPE_NULL;
      return;
    }
    integers_[i] = *v;
    binds_[i].buffer_type = MYSQL_TYPE_LONGLONG;
    binds_[i].buffer = &integers_[i];
    binds_[i].is_unsigned = 1;
  }
  void flag(std::size_t i, std::optional<bool> v) {
    if (!v) {
      binds_[i].buffer_type = MYSQL_TYPE_NULL;
      return;
    }
    tiny_[i] = *v ? 1 : 0;
    binds_[i].buffer_type = MYSQL_TYPE_TINY;
    binds_[i].buffer = &tiny_[i];
  }
  void text(std::size_t i, const std::optional<std::string>& v) {
    if (!v) {
      binds_[i].buffer_type = MYSQL_TYPE_NULL;
      return;
    }
    // The columns are utf8mb4: a decoder's broken byte sequence is stored replaced rather
    // than making the whole row fail.
    texts_[i] = valid_utf8(*v);
    binds_[i].buffer_type = MYSQL_TYPE_STRING;
    binds_[i].buffer = texts_[i].data();
    binds_[i].buffer_length = static_cast<unsigned long>(texts_[i].size());
  }

  std::array<MYSQL_BIND, kColumnCount> binds_{};
  std::array<unsigned long long, 12> integers_{};
  std::array<signed char, 12> tiny_{};
  std::array<double, 1> doubles_{};
  std::array<std::string, 12> texts_{};
};

// A fresh name for a connection's row in the commit table: 128 random bits in hexadecimal.
std::string new_writer() {
  static std::mutex mutex;
  static std::mt19937_64 random = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seed);
  }();
  std::lock_guard lock(mutex);
  return fmt::format("{:016x}{:016x}", random(), random());
}

// "writer:chunk" back into its parts; nullopt for anything else.
std::optional<std::pair<std::string, std::uint64_t>> parse_mark(const std::string& mark) {
  const auto colon = mark.find(':');
  if (colon != 32) return std::nullopt;
  const std::string writer = mark.substr(0, colon);
  if (!std::all_of(writer.begin(), writer.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::uint64_t chunk = 0;
  const char* begin = mark.data() + colon + 1;
  const char* end = mark.data() + mark.size();
  auto [ptr, ec] = std::from_chars(begin, end, chunk);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return std::make_pair(writer, chunk);
}

using ConnPool = Pool<ConnectionPtr>;

class MySqlStore final : public PassingStore {
 public:
  MySqlStore(MySqlConfig config, std::chrono::milliseconds timeout, std::size_t pool_max)
      : config_(std::move(config)),
        timeout_(timeout),
        pool_([this] { return open_connection(config_); }, pool_max,
              [this](ConnectionPtr& c) { return still_open(*c); }) {}

  // Connect steps 1 to 3, and the commit table.
  std::optional<std::string> start() {
    {
      auto first = pool_.acquire(timeout_);
      if (!first) return "Can't connect to MySql " + first.error();
    }
    auto conn = pool_.acquire(timeout_);
    if (!conn) return std::string("Can't create MySql pool");
    if (auto failed = execute(*conn->get(), kCreateTable, config_)) {
      if (is_connection_error(failed->code)) conn->mark_broken();
      return "Can't create 'passings' table in mysql " + failed->text;
    }
    // A multi-row INSERT is all or nothing only on a transactional table; on any other
    // (an existing MyISAM table, say) the rows before a refused one would stay, or a bad
    // value be stored altered, so batches go in row by row there.
    const auto engine = table_engine(*conn->get());
    multi_row_ = engine && (iequals(*engine, "InnoDB") || iequals(*engine, "RocksDB"));
    if (!multi_row_) {
      logs::debug(kMysqlStoreTarget, "Table passings uses the engine {}: batches are inserted row by row",
                  engine.value_or("(unknown)"));
      return std::nullopt;
    }
    // Each chunk commits together with its row in the commit table, so that after a lost
    // answer to a COMMIT a retry can find out whether the chunk is in.
    if (auto failed = execute(*conn->get(), kCreateCommits, config_)) {
      logs::warn(kMysqlStoreTarget,
                 "Can't create the table norvoc_commits ({}): a chunk whose answer is lost may be stored twice",
                 failed->text);
    } else {
      commit_check_ = true;
      (void)execute(*conn->get(), kForgetCommits, config_);
    }
    return std::nullopt;
  }

  std::optional<std::string> check() override {
    auto conn = pool_.acquire(kUnboundedWait);
    if (!conn) return conn.error();
    const unsigned long v = mysql_get_server_version((*conn)->mysql.get());
    logs::debug(kMysqlStoreTarget, "DB version {}.{}.{}", v / 10000, (v / 100) % 100, v % 100);
    return std::nullopt;
  }

  std::optional<std::string> insert(const p3::Passing& passing) override {
    const p3::Passing* row = &passing;
    auto failed = insert_chunk(Rows(&row, 1), nullptr);
    if (!failed) return std::nullopt;
    return failed->outcome_text();
  }

  std::vector<InsertOutcome> insert_many(std::span<const p3::Passing> passings) override {
    return insert_many_as_items(*this, passings);
  }

  // One transaction per chunk of rows: its multi-row INSERT and its row in the commit
  // table commit together. The server takes or refuses a chunk as a whole, so a refused
  // chunk is tried again row by row: the good rows are stored once, only the culprits
  // refused. A chunk whose COMMIT got no answer comes back `unknown`, marked with its
  // commit row; before such items are inserted again, a locking read of that row (which
  // waits for the old transaction to end, should the server still be working on it) says
  // whether the chunk is in.
  std::vector<InsertOutcome> insert_items(std::span<StoreItem> items) override {
    std::vector<InsertOutcome> outcomes(items.size());
    std::vector<std::size_t> todo;
    todo.reserve(items.size());
    for (std::size_t i = 0; i < items.size();) {
      if (items[i].mark.empty()) {
        todo.push_back(i++);
        continue;
      }
      std::size_t j = i;
      while (j < items.size() && items[j].mark == items[i].mark) ++j;
      std::optional<Failure> failed;
      const auto committed = was_committed(items[i].mark, failed);
      if (!committed) {
        // Can't find out now: nothing is inserted, the marked ones keep their marks.
        for (std::size_t k = 0; k < items.size(); ++k) {
          outcomes[k] = {items[k].mark.empty() ? InsertStatus::unreachable : InsertStatus::unknown,
                         failed->outcome_text()};
        }
        return outcomes;
      }
      if (*committed) {
        logs::debug(kMysqlStoreTarget, "A chunk of {} rows whose answer was lost is stored", j - i);
        for (std::size_t k = i; k < j; ++k) items[k].mark.clear();
      } else {
        for (std::size_t k = i; k < j; ++k) {
          items[k].mark.clear();
          todo.push_back(k);
        }
      }
      i = j;
    }

    std::vector<const p3::Passing*> rows;
    rows.reserve(todo.size());
    for (std::size_t i : todo) rows.push_back(&items[i].passing);
    // Not stored past `from` (of todo): what a failed chunk leaves.
    const auto fail_from = [&](std::size_t from, std::size_t chunk_end_at, const Failure& failed,
                               const std::string& mark) {
      for (std::size_t k = from; k < todo.size(); ++k) {
        const bool sent = k < chunk_end_at && !mark.empty();
        if (sent) items[todo[k]].mark = mark;
        outcomes[todo[k]] = {sent ? InsertStatus::unknown : InsertStatus::unreachable, failed.outcome_text()};
      }
    };
    std::size_t pos = 0;
    while (pos < rows.size()) {
      const std::size_t end = multi_row_ ? chunk_end(rows, pos) : pos + 1;
      std::string mark;
      auto failed = insert_chunk(Rows(rows).subspan(pos, end - pos), &mark);
      if (failed && failed->unreachable()) {
        fail_from(pos, end, *failed, mark);
        return outcomes;
      }
      if (failed && end - pos == 1) {
        outcomes[todo[pos]] = {InsertStatus::refused, failed->outcome_text()};
      } else if (failed) {
        logs::debug(kMysqlStoreTarget, "A chunk of {} rows was refused ({}); inserting them one by one",
                    end - pos, failed->text);
        for (std::size_t i = pos; i < end; ++i) {
          std::string one_mark;
          auto one = insert_chunk(Rows(rows).subspan(i, 1), &one_mark);
          if (!one) continue;
          if (one->unreachable()) {
            fail_from(i, i + 1, *one, one_mark);
            return outcomes;
          }
          outcomes[todo[i]] = {InsertStatus::refused, one->outcome_text()};
        }
      }
      pos = end;
    }
    return outcomes;
  }

  std::optional<std::uint64_t> last_passing_number() override {
    std::optional<std::uint64_t> number;
    auto failed = run_with_connection(kUnboundedWait, [&](Connection& c, bool&) -> std::optional<ClientError> {
      MYSQL* m = c.mysql.get();
      if (mysql_query(m, kLastPassing) != 0) return connection_error(m, config_);
      MYSQL_RES* res = mysql_store_result(m);
      if (!res) return connection_error(m, config_);
      if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::uint64_t value = 0;
        const char* end = row[0] + lengths[0];
        auto [ptr, ec] = std::from_chars(row[0], end, value);
        if (ec == std::errc{} && ptr == end) number = value;
      }
      mysql_free_result(res);
      if (c.transactions) mysql_rollback(m);  // ends the read's snapshot
      return std::nullopt;
    });
    if (failed) {
      logs::warn(kMysqlStoreTarget, "Can't select last passing number {}", failed->text);
      return std::nullopt;
    }
    return number;
  }

  void abort_calls() override {
    abort_.abort([](MYSQL& m) { shut_down_socket(static_cast<std::uint64_t>(mysql_get_socket(&m))); });
  }

  std::chrono::milliseconds read_timeout() const override { return std::chrono::seconds(config_.io_timeout_s); }

 private:
  struct Failure {
    bool no_connection = false;  // the pool gave no connection; its text is handed on as is
    unsigned code = 0;           // the client's or server's error number
    std::string text;

    bool unreachable() const { return no_connection || is_unreachable_error(code); }
    std::string outcome_text() const { return no_connection ? text : "Can't insert to MySql " + text; }
  };

  // Executes the one INSERT of `rows` on `c`. The statements of one row and of a full chunk
  // stay prepared on the connection; other sizes (the last chunk of a batch) are prepared
  // for the one use.
  std::optional<ClientError> execute_insert(Connection& c, Rows rows) {
    std::vector<std::unique_ptr<InsertBinds>> values;
    std::vector<MYSQL_BIND> binds;
    values.reserve(rows.size());
    binds.reserve(rows.size() * kColumnCount);
    for (const auto* passing : rows) {
      values.push_back(std::make_unique<InsertBinds>(*passing));
      binds.insert(binds.end(), values.back()->data(), values.back()->data() + kColumnCount);
    }
    StmtPtr once;
    StmtPtr& stmt = rows.size() == 1 ? c.insert : rows.size() == kChunkRows ? c.insert_chunk : once;
    if (!stmt) {
      StmtPtr fresh(mysql_stmt_init(c.mysql.get()));
      if (!fresh) return connection_error(c.mysql.get(), config_);
      const std::string sql = insert_statement(rows.size());
      if (mysql_stmt_prepare(fresh.get(), sql.data(), sql.size()) != 0) {
        return statement_error(fresh.get(), config_);
      }
      stmt = std::move(fresh);
    }
    if (mysql_stmt_bind_param(stmt.get(), binds.data()) != 0 || mysql_stmt_execute(stmt.get()) != 0) {
      ClientError e = statement_error(stmt.get(), config_);
      stmt.reset();  // prepared afresh next time, the table may have changed
      return e;
    }
    return std::nullopt;
  }

  // Sets this connection's row of the commit table to `chunk`, inside the open transaction.
  std::optional<ClientError> execute_commit_mark(Connection& c, std::uint64_t chunk) {
    if (!c.commit_mark) {
      StmtPtr fresh(mysql_stmt_init(c.mysql.get()));
      if (!fresh) return connection_error(c.mysql.get(), config_);
      if (mysql_stmt_prepare(fresh.get(), kCommitMark, std::strlen(kCommitMark)) != 0) {
        return statement_error(fresh.get(), config_);
      }
      c.commit_mark = std::move(fresh);
    }
    std::array<MYSQL_BIND, 3> binds{};
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
    unsigned long long value = chunk;
    binds[0].buffer_type = MYSQL_TYPE_STRING;
    binds[0].buffer = c.writer.data();
    binds[0].buffer_length = static_cast<unsigned long>(c.writer.size());
    for (std::size_t i : {1, 2}) {
      binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
      binds[i].buffer = &value;
      binds[i].is_unsigned = 1;
    }
    if (mysql_stmt_bind_param(c.commit_mark.get(), binds.data()) != 0 ||
        mysql_stmt_execute(c.commit_mark.get()) != 0) {
      ClientError e = statement_error(c.commit_mark.get(), config_);
      c.commit_mark.reset();
      return e;
    }
    return std::nullopt;
  }

  // Autocommit off, and lock waits no longer than an answer may take.
  std::optional<ClientError> begin_transactions(Connection& c) {
    if (c.transactions) return std::nullopt;
    MYSQL* m = c.mysql.get();
    if (mysql_autocommit(m, 0) != 0) return connection_error(m, config_);
    const std::string wait = fmt::format("SET SESSION innodb_lock_wait_timeout = {}", config_.io_timeout_s);
    (void)execute(c, wait, config_);  // a server without InnoDB's variable keeps its own
    c.transactions = true;
    c.writer = new_writer();
    return std::nullopt;
  }

  // Stores `rows` with one INSERT, in a transaction of its own with its commit mark when
  // the table allows. `mark` (when given) receives the chunk's mark when its COMMIT was
  // sent and got no answer: the chunk may be stored then.
  std::optional<Failure> insert_chunk(Rows rows, std::string* mark) {
    if (!commit_check_) {
      return run_with_connection(timeout_, [&](Connection& c, bool&) { return execute_insert(c, rows); });
    }
    return run_with_connection(timeout_, [&](Connection& c, bool& committing) -> std::optional<ClientError> {
      if (auto failed = begin_transactions(c)) return failed;
      MYSQL* m = c.mysql.get();
      const std::uint64_t chunk = c.chunks + 1;
      auto failed = execute_commit_mark(c, chunk);
      if (!failed) failed = execute_insert(c, rows);
      if (failed) {
        // A refusal leaves the transaction open: end it. A lost connection ends it on the
        // server's side.
        if (!is_connection_error(failed->code)) mysql_rollback(m);
        return failed;
      }
      committing = true;
      if (mysql_commit(m) != 0) {
        ClientError e = connection_error(m, config_);
        if (is_unreachable_error(e.code)) {
          if (mark) *mark = commit_mark(c.writer, chunk);
        } else {
          committing = false;
          mysql_rollback(m);
        }
        return e;
      }
      c.chunks = chunk;
      return std::nullopt;
    });
  }

  // Whether the chunk of `mark` was committed; nullopt (and `failed`) when the server
  // can't say now.
  std::optional<bool> was_committed(const std::string& mark, std::optional<Failure>& failed) {
    const auto parsed = parse_mark(mark);
    if (!parsed) return false;  // not ours: treat as never sent
    bool committed = false;
    failed = run_with_connection(timeout_, [&](Connection& c, bool&) -> std::optional<ClientError> {
      if (auto e = begin_transactions(c)) return e;
      MYSQL* m = c.mysql.get();
      const std::string sql =
          fmt::format("SELECT seq FROM norvoc_commits WHERE writer = '{}' FOR UPDATE", parsed->first);
      if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        ClientError e = connection_error(m, config_);
        if (!is_connection_error(e.code)) mysql_rollback(m);
        return e;
      }
      MYSQL_RES* res = mysql_store_result(m);
      if (!res) return connection_error(m, config_);
      committed = false;
      if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) {
        std::uint64_t seq = 0;
        const char* end = row[0] + mysql_fetch_lengths(res)[0];
        auto [ptr, ec] = std::from_chars(row[0], end, seq);
        committed = ec == std::errc{} && ptr == end && seq >= parsed->second;
      }
      mysql_free_result(res);
      mysql_rollback(m);  // releases the row
      return std::nullopt;
    });
    if (failed) return std::nullopt;
    return committed;
  }

  bool still_open(Connection& c) {
    if (std::chrono::steady_clock::now() - c.last_used < kPingAfterIdle) return true;
    return mysql_ping(c.mysql.get()) == 0;
  }

  // Runs `work(connection, committing)` on a pooled connection. A connection that turns
  // out to be dead (server restarted, connection killed) is dropped and, when it came from
  // the idle list, the work is tried once more on a fresh connection, unless the work had
  // sent a COMMIT (`committing`), whose fate only a later check can tell. While it runs,
  // abort_calls() can cut the connection.
  template <class Work>
  std::optional<Failure> run_with_connection(std::chrono::milliseconds wait, Work work) {
    for (;;) {
      if (abort_.aborted()) return Failure{true, 0, "stopping: the call was aborted"};
      auto conn = pool_.acquire(wait);
      if (!conn) return Failure{true, 0, conn.error()};
      if (!abort_.set_active((*conn)->mysql.get())) {
        conn->mark_broken();
        return Failure{true, 0, "stopping: the call was aborted"};
      }
      bool committing = false;
      auto failed = work(*conn->get(), committing);
      abort_.set_active(nullptr);
      (*conn)->last_used = std::chrono::steady_clock::now();
      if (!failed) return std::nullopt;
      if (!is_connection_error(failed->code) && !(committing && is_unreachable_error(failed->code))) {
        return Failure{false, failed->code, std::move(failed->text)};
      }
      conn->mark_broken();
      if (conn->fresh() || committing || abort_.aborted()) return Failure{false, failed->code, std::move(failed->text)};
    }
  }

  // The storage engine of the table `passings`, nullopt when it can't be read.
  std::optional<std::string> table_engine(Connection& c) {
    MYSQL* m = c.mysql.get();
    if (mysql_query(m, kTableEngine) != 0) return std::nullopt;
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) return std::nullopt;
    std::optional<std::string> engine;
    if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) engine = std::string(row[0], mysql_fetch_lengths(res)[0]);
    mysql_free_result(res);
    return engine;
  }

  static bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
  }

  MySqlConfig config_;
  std::chrono::milliseconds timeout_;
  ConnPool pool_;
  bool multi_row_ = true;      // batches in multi-row statements
  bool commit_check_ = false;  // chunks in transactions with their commit marks
  CallAbort<MYSQL> abort_;
};

}  // namespace

common::Result<StoreHandle> mysql_connect(const std::string& url, std::uint32_t timeout_ms,
                                          std::uint8_t pool_max) {
  auto config = parse_mysql_url(url);
  if (!config) return common::make_error("Can't connect to MySql " + config.error());
  if (pool_max == 0) {
    return common::make_error("Can't connect to MySql the connection pool size must be at least 1");
  }
  config->connect_timeout_s = std::max<unsigned>(1, (timeout_ms + 999) / 1000);
  config->io_timeout_s = std::max<unsigned>(10, config->connect_timeout_s);
  auto store = std::make_shared<MySqlStore>(std::move(*config), std::chrono::milliseconds(timeout_ms), pool_max);
  if (auto failed = store->start()) return common::make_error(*failed);
  return StoreHandle(std::move(store));
}

}  // namespace db::mysql
