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

#include <mysqld_error.h>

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

const char* const kCreateChunks =
    "CREATE TABLE IF NOT EXISTS norvoc_chunks ("
    "writer CHAR(32) NOT NULL, "
    "seq BIGINT UNSIGNED NOT NULL, "
    "stored TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "PRIMARY KEY (writer, seq)"
    ") ENGINE=InnoDB DEFAULT CHARSET=ascii";

const char* const kChunkMark = "INSERT INTO norvoc_chunks (writer, seq) VALUES (?, ?)";

std::string commit_mark(const std::string& writer, std::uint64_t chunk, std::uint64_t thread_id) {
  return fmt::format("{}:{}:{}", writer, chunk, thread_id);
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

// Rows of the chunk table older than this are removed when a store opens (where the account
// may DELETE): a retry asks about its chunk within the converter's run.
constexpr const char* kForgetChunks = "DELETE FROM norvoc_chunks WHERE stored < NOW() - INTERVAL 7 DAY";

// MySQL 8 answers a locking read with NOWAIT on a locked row so (MariaDB: a lock wait time-out).
constexpr unsigned kMysqlErrLockNowait = 3572;

bool mysql_row_locked(unsigned code) { return code == ER_LOCK_WAIT_TIMEOUT || code == kMysqlErrLockNowait; }

// The server refused a statement for the account's privileges.
bool mysql_access_denied(unsigned code) {
  return code == ER_DBACCESS_DENIED_ERROR || code == ER_TABLEACCESS_DENIED_ERROR || code == ER_COLUMNACCESS_DENIED_ERROR;
}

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

struct MysqlChunkMark {
  std::string writer;  // 32 hexadecimal digits
  std::uint64_t chunk = 0;
  std::uint64_t thread_id = 0;  // the server's id of the connection that sent the chunk
};

// "writer:chunk:thread" back into its parts; nullopt for anything else.
std::optional<MysqlChunkMark> parse_mark(const std::string& mark) {
  const auto colon = mark.find(':');
  if (colon != 32) return std::nullopt;
  MysqlChunkMark parsed;
  parsed.writer = mark.substr(0, colon);
  if (!std::all_of(parsed.writer.begin(), parsed.writer.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const char* end = mark.data() + mark.size();
  auto [after_chunk, ec] = std::from_chars(mark.data() + colon + 1, end, parsed.chunk);
  if (ec != std::errc{} || after_chunk == end || *after_chunk != ':') return std::nullopt;
  auto [ptr, ec2] = std::from_chars(after_chunk + 1, end, parsed.thread_id);
  if (ec2 != std::errc{} || ptr != end) return std::nullopt;
  return parsed;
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
      // An account without CREATE can still use a table that is there.
      if (is_connection_error(failed->code) || !table_engine(*conn->get())) {
        return "Can't create 'passings' table in mysql " + failed->text;
      }
    }
    // A multi-row INSERT is all or nothing only on a transactional table; on any other
    // (an existing MyISAM table, say) the rows before a refused one would stay, or a bad
    // value be stored altered, so batches go in row by row there.
    const auto engine = table_engine(*conn->get());
    multi_row_ = engine && (iequals(*engine, "InnoDB") || iequals(*engine, "RocksDB"));
    if (!multi_row_) {
      note(logs::Level::Warn,
           fmt::format("Table passings uses the engine {}, which has no transactions: a passing whose answer is "
                       "lost may be stored twice when it is sent again (ALTER TABLE passings ENGINE=InnoDB "
                       "makes every passing stored once)",
                       engine.value_or("(unknown)")));
      return std::nullopt;
    }
    commit_check_ = chunk_table_usable(*conn->get());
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
    say_notes();
    const p3::Passing* row = &passing;
    auto failed = insert_chunk(Rows(&row, 1), nullptr);
    if (!failed) return std::nullopt;
    return failed->outcome_text();
  }

  std::vector<InsertOutcome> insert_many(std::span<const p3::Passing> passings) override {
    return insert_many_as_items(*this, passings);
  }

  // One transaction per chunk of rows: its multi-row INSERT and its row in the chunk table
  // commit together. The server takes or refuses a chunk as a whole, so a refused chunk is
  // tried again row by row: the good rows are stored once, only the culprits refused. A
  // chunk whose COMMIT got no answer comes back `unknown`, marked with its chunk row; before
  // such items are inserted again, a locking read of that row says whether the chunk is in
  // (see was_committed). A chunk that can't be told yet keeps its mark and waits for the
  // next attempt; the other items are stored meanwhile, unless the server is unreachable.
  std::vector<InsertOutcome> insert_items(std::span<StoreItem> items) override {
    say_notes();
    std::vector<InsertOutcome> outcomes(items.size());
    std::vector<std::size_t> todo;
    todo.reserve(items.size());
    std::optional<Failure> unreachable;  // a check found the server unreachable
    for (std::size_t i = 0; i < items.size();) {
      if (items[i].mark.empty()) {
        todo.push_back(i++);
        continue;
      }
      std::size_t j = i;
      while (j < items.size() && items[j].mark == items[i].mark) ++j;
      std::optional<Failure> failed = unreachable;
      std::optional<bool> committed;
      if (!failed) {
        if (const auto mark = parse_mark(items[i].mark)) {
          committed = was_committed(*mark, j - i, failed);
        } else {
          committed = false;  // not ours: treat as never sent
        }
      }
      if (committed) last_check_failure_.clear();
      if (!committed && !failed->unreachable()) {
        // The server refuses the read itself (the chunk table dropped, say): the chunk can
        // never be told. Twice is better than never.
        logs::warn(kMysqlStoreTarget,
                   "Can't tell whether a chunk of {} passings whose COMMIT got no answer is stored ({}): they are "
                   "stored again and may be stored twice",
                   j - i, failed->text);
        committed = false;
      }
      if (!committed) {
        if (!unreachable) note_check_failure(j - i, *failed);
        if (failed->unreachable() && !mysql_row_locked(failed->code)) unreachable = failed;
        for (std::size_t k = i; k < j; ++k) outcomes[k] = {InsertStatus::unknown, failed->outcome_text()};
      } else if (*committed) {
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
    if (unreachable) {
      for (std::size_t k : todo) outcomes[k] = {InsertStatus::unreachable, unreachable->outcome_text()};
      return outcomes;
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

  // Inserts this connection's row of chunk `chunk` into the chunk table, inside the open
  // transaction.
  std::optional<ClientError> execute_commit_mark(Connection& c, std::uint64_t chunk) {
    if (!c.commit_mark) {
      StmtPtr fresh(mysql_stmt_init(c.mysql.get()));
      if (!fresh) return connection_error(c.mysql.get(), config_);
      if (mysql_stmt_prepare(fresh.get(), kChunkMark, std::strlen(kChunkMark)) != 0) {
        return statement_error(fresh.get(), config_);
      }
      c.commit_mark = std::move(fresh);
    }
    std::array<MYSQL_BIND, 2> binds{};
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
    unsigned long long value = chunk;
    binds[0].buffer_type = MYSQL_TYPE_STRING;
    binds[0].buffer = c.writer.data();
    binds[0].buffer_length = static_cast<unsigned long>(c.writer.size());
    binds[1].buffer_type = MYSQL_TYPE_LONGLONG;
    binds[1].buffer = &value;
    binds[1].is_unsigned = 1;
    if (mysql_stmt_bind_param(c.commit_mark.get(), binds.data()) != 0 ||
        mysql_stmt_execute(c.commit_mark.get()) != 0) {
      ClientError e = statement_error(c.commit_mark.get(), config_);
      c.commit_mark.reset();
      return e;
    }
    return std::nullopt;
  }

  // Autocommit off, and lock waits of half the time an answer may take, so that the server
  // answers a lock wait that is too long before the client gives the connection up.
  std::optional<ClientError> begin_transactions(Connection& c) {
    if (c.transactions) return std::nullopt;
    MYSQL* m = c.mysql.get();
    if (mysql_autocommit(m, 0) != 0) return connection_error(m, config_);
    const std::string wait =
        fmt::format("SET SESSION innodb_lock_wait_timeout = {}", std::max(1u, config_.io_timeout_s / 2));
    (void)execute(c, wait, config_);  // a server without InnoDB's variable keeps its own
    c.transactions = true;
    c.writer = new_writer();
    return std::nullopt;
  }

  // Stores `rows` with one INSERT, in a transaction of its own with its chunk row when the
  // table allows. `mark` (when given) receives the chunk's mark when its COMMIT was sent and
  // got no answer: the chunk may be stored then. Should the chunk table refuse its row (a
  // privilege revoked, the table dropped), the rows are stored without from then on.
  std::optional<Failure> insert_chunk(Rows rows, std::string* mark) {
    if (commit_check_) {
      bool mark_refused = false;
      auto failed = run_with_connection(timeout_, [&](Connection& c, bool& committing) -> std::optional<ClientError> {
        if (auto e = begin_transactions(c)) return e;
        MYSQL* m = c.mysql.get();
        const std::uint64_t chunk = c.chunks + 1;
        auto e = execute_commit_mark(c, chunk);
        if (e && !is_unreachable_error(e->code)) {
          mysql_rollback(m);
          mark_refused = true;
          return e;
        }
        if (!e) e = execute_insert(c, rows);
        if (e) {
          // A refusal leaves the transaction open: end it. A lost connection ends it on the
          // server's side.
          if (!is_connection_error(e->code)) mysql_rollback(m);
          return e;
        }
        committing = true;
        if (mysql_commit(m) != 0) {
          ClientError lost = connection_error(m, config_);
          if (is_unreachable_error(lost.code)) {
            if (mark) *mark = commit_mark(c.writer, chunk, mysql_thread_id(m));
          } else {
            committing = false;
            mysql_rollback(m);
          }
          return lost;
        }
        c.chunks = chunk;
        return std::nullopt;
      });
      if (!mark_refused) return failed;
      logs::warn(kMysqlStoreTarget,
                 "Can't write the table norvoc_chunks ({}): passings are stored without it from now on, and one "
                 "whose COMMIT answer is lost may be stored twice",
                 failed->text);
      commit_check_ = false;
    }
    return run_with_connection(timeout_, [&](Connection& c, bool& committing) -> std::optional<ClientError> {
      auto e = execute_insert(c, rows);
      if (!c.transactions) return e;  // autocommit
      MYSQL* m = c.mysql.get();
      if (e) {
        if (!is_connection_error(e->code)) mysql_rollback(m);
        return e;
      }
      committing = true;
      if (mysql_commit(m) != 0) return connection_error(m, config_);
      return std::nullopt;
    });
  }

  enum class ChunkRow : std::uint8_t { committed, absent, locked };

  // Reads the chunk's row with a shared lock: without waiting for a transaction that holds
  // it (`wait` false, where the server can), or waiting as long as the session's lock wait
  // time-out. A row still locked when the time is up is `locked`.
  std::optional<Failure> read_chunk_row(const MysqlChunkMark& mark, bool wait, ChunkRow& state) {
    return run_with_connection(timeout_, [&](Connection& c, bool&) -> std::optional<ClientError> {
      if (auto e = begin_transactions(c)) return e;
      MYSQL* m = c.mysql.get();
      const std::string sql = fmt::format("SELECT 1 FROM norvoc_chunks WHERE writer = '{}' AND seq = {} {}",
                                          mark.writer, mark.chunk, wait ? lock_wait_ : lock_nowait_);
      if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        ClientError e = connection_error(m, config_);
        if (is_connection_error(e.code)) return e;
        mysql_rollback(m);
        if (!mysql_row_locked(e.code)) return e;
        state = ChunkRow::locked;
        return std::nullopt;
      }
      MYSQL_RES* res = mysql_store_result(m);
      if (!res) return connection_error(m, config_);
      state = mysql_fetch_row(res) ? ChunkRow::committed : ChunkRow::absent;
      mysql_free_result(res);
      mysql_rollback(m);  // releases the row
      return std::nullopt;
    });
  }

  // Whether the chunk of `mark` (of `rows` passings) was committed; nullopt (and `failed`)
  // when that can't be told now. Only the transaction that sent the chunk ever holds its
  // row, so a locked row means that transaction is still open on the server, typically a
  // COMMIT lost on its way, the client gone and the server's session waiting (for hours)
  // for more. Its connection is ended then, which rolls the chunk back unless its COMMIT got
  // through first, and the row read again once the server has done so. The row being
  // locked also shows the server has not restarted since, so the thread id is still that
  // connection's.
  std::optional<bool> was_committed(const MysqlChunkMark& mark, std::size_t rows, std::optional<Failure>& failed) {
    ChunkRow state = ChunkRow::absent;
    failed = read_chunk_row(mark, false, state);
    if (!failed && state == ChunkRow::locked) {
      end_connection(mark.thread_id, rows);
      failed = read_chunk_row(mark, true, state);
    }
    if (!failed && state == ChunkRow::locked) {
      failed = Failure{false, ER_LOCK_WAIT_TIMEOUT,
                       fmt::format("the transaction of connection {} still holds the chunk open", mark.thread_id)};
    }
    if (failed) return std::nullopt;
    return state == ChunkRow::committed;
  }

  // Ends the server's connection `thread_id` (an account may end its own connections).
  void end_connection(std::uint64_t thread_id, std::size_t rows) {
    const std::string sql = fmt::format("KILL CONNECTION {}", thread_id);
    auto failed = run_with_connection(timeout_, [&](Connection& c, bool&) -> std::optional<ClientError> {
      auto e = execute(c, sql, config_);
      if (e && e->code == ER_NO_SUCH_THREAD) return std::nullopt;  // it ended meanwhile
      return e;
    });
    if (failed) {
      logs::warn(kMysqlStoreTarget,
                 "Can't end the connection {} whose COMMIT of {} passings got no answer: {}", thread_id, rows,
                 failed->text);
    } else {
      logs::info(kMysqlStoreTarget,
                 "Ended the connection {} whose COMMIT of {} passings got no answer, so that the server settles them",
                 thread_id, rows);
    }
  }

  // What start() found about the table and the account, said by the store's first insert:
  // once per store that stores passings (a converter also opens one at start that only
  // reads the last passing number, which has nothing to say).
  void note(logs::Level level, std::string text) { notes_.emplace_back(level, std::move(text)); }
  void say_notes() {
    for (const auto& [level, text] : notes_) logs::log(level, kMysqlStoreTarget, "{}", text);
    notes_.clear();
  }

  // One warning per run of equal check failures: the task tries again about once a second.
  void note_check_failure(std::size_t rows, const Failure& failed) {
    if (failed.text == last_check_failure_) return;
    last_check_failure_ = failed.text;
    logs::warn(kMysqlStoreTarget,
               "Can't tell whether a chunk of {} passings whose COMMIT got no answer is stored ({}): it waits "
               "for the next try",
               rows, failed.text);
  }

  // Makes sure the chunk table is there and usable the way the commit check uses it: the
  // account may INSERT into it and SELECT from it with a shared lock, and which lock clause
  // this server takes. Says once (a warning) what is missing when it is not.
  bool chunk_table_usable(Connection& c) {
    const auto without = [&](const std::string& why) {
      note(logs::Level::Warn,
           why + ": every passing is stored, but one whose COMMIT answer is lost may be stored twice");
      return false;
    };
    const auto lacking = [&](const char* privilege, const ClientError& e) {
      if (!mysql_access_denied(e.code)) return without(fmt::format("Can't use the table norvoc_chunks ({})", e.text));
      return without(fmt::format("The MySQL account lacks the {} privilege on the table norvoc_chunks ({})",
                                 privilege, e.text));
    };
    if (auto failed = execute(c, kCreateChunks, config_)) {
      if (is_connection_error(failed->code) || execute(c, "SELECT 1 FROM norvoc_chunks LIMIT 0", config_)) {
        return lacking("CREATE", *failed);
      }
    }
    // Rows an open transaction holds (a converter's COMMIT lost) are left for the next time
    // rather than waited for.
    (void)execute(c, "SET SESSION innodb_lock_wait_timeout = 1", config_);
    if (auto failed = execute(c, kForgetChunks, config_); failed && mysql_access_denied(failed->code)) {
      note(logs::Level::Info,
           "The table norvoc_chunks keeps its rows (one short row per stored chunk): the MySQL account may not "
           "DELETE from it");
    }
    if (auto e = begin_transactions(c)) return lacking("SELECT", *e);
    // A trial row, rolled back: chunk 0 of this connection, whose own chunks count from 1.
    MYSQL* m = c.mysql.get();
    if (auto e = execute_commit_mark(c, 0)) {
      if (!is_connection_error(e->code)) mysql_rollback(m);
      return lacking("INSERT", *e);
    }
    // MariaDB and MySQL 8 spell a shared lock that does not wait differently; an older
    // server has none and waits.
    std::optional<ClientError> refused;
    for (const char* clause : {"LOCK IN SHARE MODE NOWAIT", "FOR SHARE NOWAIT", "LOCK IN SHARE MODE"}) {
      const std::string sql =
          fmt::format("SELECT 1 FROM norvoc_chunks WHERE writer = '{}' AND seq = 0 {}", c.writer, clause);
      refused = execute(c, sql, config_);
      if (!refused) {
        lock_nowait_ = clause;
        lock_wait_ = std::string_view(clause).substr(0, std::string_view(clause).find(" NOWAIT"));
        break;
      }
      if (refused->code != ER_PARSE_ERROR) break;
    }
    if (!refused || !is_connection_error(refused->code)) mysql_rollback(m);
    if (refused) return lacking("SELECT", *refused);
    return true;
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
  bool commit_check_ = false;  // chunks in transactions with their rows in the chunk table
  std::string lock_wait_ = "LOCK IN SHARE MODE";    // a shared lock that waits
  std::string lock_nowait_ = "LOCK IN SHARE MODE";  // one that does not, where the server has it
  std::string last_check_failure_;                  // the last check failure logged
  std::vector<std::pair<logs::Level, std::string>> notes_;  // for the first insert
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
