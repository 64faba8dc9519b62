#include "db/mysql/mysql_store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "db/mysql/mysql_client.hpp"
#include "db/pool.hpp"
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

const char* const kLastPassing =
    "SELECT passing_number FROM passings WHERE resend = 0 ORDER BY inserted DESC, id DESC LIMIT 1";

namespace {

constexpr const char* kTarget = "norvoc_mysql";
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

// The end of the chunk that starts at `begin`: at least one row.
std::size_t chunk_end(std::span<const p3::Passing> passings, std::size_t begin) {
  std::size_t end = begin;
  std::size_t bytes = 0;
  while (end < passings.size() && end - begin < kChunkRows) {
    bytes += text_bytes(passings[end]);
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

using ConnPool = Pool<ConnectionPtr>;

class MySqlStore final : public PassingStore {
 public:
  MySqlStore(MySqlConfig config, std::chrono::milliseconds timeout, std::size_t pool_max)
      : config_(std::move(config)),
        timeout_(timeout),
        pool_([this] { return open_connection(config_); }, pool_max,
              [this](ConnectionPtr& c) { return still_open(*c); }) {}

  // Connect steps 1 to 3.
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
      logs::debug(kTarget, "Table passings uses the engine {}: batches are inserted row by row",
                  engine.value_or("(unknown)"));
    }
    return std::nullopt;
  }

  std::optional<std::string> check() override {
    auto conn = pool_.acquire(kUnboundedWait);
    if (!conn) return conn.error();
    const unsigned long v = mysql_get_server_version((*conn)->mysql.get());
    logs::debug(kTarget, "DB version {}.{}.{}", v / 10000, (v / 100) % 100, v % 100);
    return std::nullopt;
  }

  std::optional<std::string> insert(const p3::Passing& passing) override {
    auto failed = insert_rows(std::span<const p3::Passing>(&passing, 1));
    if (!failed) return std::nullopt;
    return failed->outcome_text();
  }

  // One multi-row INSERT per chunk. The server takes or refuses a chunk as a whole (the
  // table is transactional and every statement commits on its own), so a refused chunk
  // is tried again row by row: the good rows are stored once, only the culprits refused.
  std::vector<InsertOutcome> insert_many(std::span<const p3::Passing> passings) override {
    std::vector<InsertOutcome> outcomes(passings.size());
    const auto unreachable_from = [&](std::size_t first, const Failure& failed) {
      for (std::size_t i = first; i < passings.size(); ++i) {
        outcomes[i] = {InsertStatus::unreachable, failed.outcome_text()};
      }
    };
    std::size_t pos = 0;
    while (pos < passings.size()) {
      const std::size_t end = multi_row_ ? chunk_end(passings, pos) : pos + 1;
      auto failed = insert_rows(passings.subspan(pos, end - pos));
      if (failed && failed->unreachable()) {
        unreachable_from(pos, *failed);
        return outcomes;
      }
      if (failed && end - pos == 1) {
        outcomes[pos] = {InsertStatus::refused, failed->outcome_text()};
      } else if (failed) {
        logs::debug(kTarget, "A chunk of {} rows was refused ({}); inserting them one by one",
                    end - pos, failed->text);
        for (std::size_t i = pos; i < end; ++i) {
          auto one = insert_rows(passings.subspan(i, 1));
          if (!one) continue;
          if (one->unreachable()) {
            unreachable_from(i, *one);
            return outcomes;
          }
          outcomes[i] = {InsertStatus::refused, one->outcome_text()};
        }
      }
      pos = end;
    }
    return outcomes;
  }

  std::optional<std::uint64_t> last_passing_number() override {
    std::optional<std::uint64_t> number;
    auto failed = run_with_connection(kUnboundedWait, [&](Connection& c) -> std::optional<ClientError> {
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
      return std::nullopt;
    });
    if (failed) {
      logs::warn(kTarget, "Can't select last passing number {}", failed->text);
      return std::nullopt;
    }
    return number;
  }

 private:
  struct Failure {
    bool no_connection = false;  // the pool gave no connection; its text is handed on as is
    unsigned code = 0;           // the client's or server's error number
    std::string text;

    bool unreachable() const { return no_connection || is_unreachable_error(code); }
    std::string outcome_text() const { return no_connection ? text : "Can't insert to MySql " + text; }
  };

  // Stores `rows` with one INSERT. The statements of one row and of a full chunk stay
  // prepared on the connection; other sizes (the last chunk of a batch) are prepared for
  // the one use.
  std::optional<Failure> insert_rows(std::span<const p3::Passing> rows) {
    std::vector<std::unique_ptr<InsertBinds>> values;
    std::vector<MYSQL_BIND> binds;
    values.reserve(rows.size());
    binds.reserve(rows.size() * kColumnCount);
    for (const auto& passing : rows) {
      values.push_back(std::make_unique<InsertBinds>(passing));
      binds.insert(binds.end(), values.back()->data(), values.back()->data() + kColumnCount);
    }
    return run_with_connection(timeout_, [&](Connection& c) -> std::optional<ClientError> {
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
    });
  }

  bool still_open(Connection& c) {
    if (std::chrono::steady_clock::now() - c.last_used < kPingAfterIdle) return true;
    return mysql_ping(c.mysql.get()) == 0;
  }

  // Runs `work` on a pooled connection. A connection that turns out to be dead (server
  // restarted, connection killed) is dropped and, when it came from the idle list, the
  // work is tried once more on a fresh connection.
  template <class Work>
  std::optional<Failure> run_with_connection(std::chrono::milliseconds wait, Work work) {
    for (;;) {
      auto conn = pool_.acquire(wait);
      if (!conn) return Failure{true, 0, conn.error()};
      auto failed = work(*conn->get());
      (*conn)->last_used = std::chrono::steady_clock::now();
      if (!failed) return std::nullopt;
      if (!is_connection_error(failed->code)) return Failure{false, failed->code, std::move(failed->text)};
      conn->mark_broken();
      if (conn->fresh()) return Failure{false, failed->code, std::move(failed->text)};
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
  bool multi_row_ = true;  // batches in multi-row statements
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
