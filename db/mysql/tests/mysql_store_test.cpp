// Against the private MariaDB server of scripts/services/mariadb.sh.
#include "db/mysql/mysql_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <span>
#include <thread>

#include "db/db_task.hpp"
#include "db/mongo/tests/test_sockets.hpp"
#include "db/mysql/mysql_client.hpp"
#include "db/store.hpp"
#include "db/tests/outcome_print.hpp"
#include "db/tests/server_env.hpp"
#include "db/url.hpp"
#include "logs/log.hpp"

namespace {

using db::mysql::ConnectionPtr;
using Row = std::vector<std::optional<std::string>>;

class MySqlStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    NORVOC_REQUIRE_ENV(url_, "NORVOC_TEST_MYSQL_URL");
    auto config = db::mysql::parse_mysql_url(url_);
    ASSERT_TRUE(config) << config.error();
    config_ = *config;
    reconnect_admin();
    exec("DROP TABLE IF EXISTS passings");
    exec("DROP TABLE IF EXISTS norvoc_chunks");
  }

  void reconnect_admin() {
    auto conn = db::mysql::open_connection(config_);
    ASSERT_TRUE(conn) << conn.error();
    admin_ = std::move(*conn);
  }

  void exec(const std::string& sql) {
    auto failed = db::mysql::execute(*admin_, sql, config_);
    ASSERT_FALSE(failed) << sql << ": " << failed->text;
  }

  std::vector<Row> query(const std::string& sql) {
    std::vector<Row> rows;
    MYSQL* m = admin_->mysql.get();
    EXPECT_EQ(mysql_query(m, sql.c_str()), 0) << mysql_error(m);
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) return rows;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      const unsigned long* len = mysql_fetch_lengths(res);
      Row row;
      for (unsigned i = 0; i < n; ++i) {
        row.push_back(r[i] ? std::optional<std::string>(std::string(r[i], len[i])) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    mysql_free_result(res);
    return rows;
  }

  db::StoreHandle connect(std::uint8_t pool = 4) { return connect_as(url_, pool); }

  static db::StoreHandle connect_as(const std::string& url, std::uint8_t pool = 4) {
    auto store = db::connect_store(url, 2000, pool);
    EXPECT_TRUE(store) << store.error();
    return store ? *store : nullptr;
  }

  // The passing numbers of the table in id order ("-" for none).
  std::vector<std::string> stored_numbers() {
    std::vector<std::string> numbers;
    for (const auto& row : query("SELECT passing_number FROM passings ORDER BY id")) {
      numbers.push_back(row[0].value_or("-"));
    }
    return numbers;
  }

  static p3::Passing numbered(std::uint64_t n, std::optional<bool> resend) {
    p3::Passing p;
    p.passing_number = n;
    p.resend = resend;
    return p;
  }

  std::string url_;
  db::mysql::MySqlConfig config_;
  ConnectionPtr admin_;
};

constexpr const char* kColumns =
    "SELECT passing_number, decoder_id, `time`, tran_code, transponder, strength, loop_id, hits, "
    "low_battery, resend, modified, gps_locked, id IS NOT NULL, inserted IS NOT NULL FROM passings ORDER BY id";

TEST_F(MySqlStoreTest, FullAndEmptyPassingsReadBackColumnByColumn) {
  auto store = connect();
  ASSERT_TRUE(store);
  p3::Passing a;
  a.passing_number = 900001;
  a.rtc_time = "2024-05-01T12:34:56.789";
  a.decoder_id = "0A87E5";
  a.tran_code = "AB-12";
  a.transponder = 4096;
  a.strength = 117.5;
  a.loop_id = "L7";
  a.hits = 23;
  a.low_battery = true;
  a.resend = false;
  a.modified = true;
  a.gps_locked = false;
  a.voltage = 3.3;  // not stored
  p3::Passing b = a;
  b.passing_number = 900002;
  b.low_battery = true;
  b.resend = true;
  b.modified = false;
  b.gps_locked = false;
  ASSERT_EQ(store->insert(a), std::nullopt);
  ASSERT_EQ(store->insert(b), std::nullopt);
  ASSERT_EQ(store->insert(p3::default_passing()), std::nullopt);

  const auto rows = query(kColumns);
  ASSERT_EQ(rows.size(), 3u);
  const Row want_a{"900001", "0A87E5", "2024-05-01T12:34:56.789", "AB-12", "4096", "117.5", "L7", "23",
                   "1", "0", "1", "0", "1", "1"};
  EXPECT_EQ(rows[0], want_a);
  // The flags of the two rows form a different pair in each column, so swapped binds show.
  EXPECT_EQ((Row(rows[1].begin() + 8, rows[1].begin() + 12)), (Row{"1", "1", "0", "0"}));
  const Row want_empty{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       "1", "1"};
  EXPECT_EQ(rows[2], want_empty);
}

TEST_F(MySqlStoreTest, NewTableHasABigintIdAndAnExistingTableIsKept) {
  {
    auto store = connect();
    ASSERT_TRUE(store);
  }
  auto type = query("SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                    "AND TABLE_NAME = 'passings' AND COLUMN_NAME = 'id'");
  ASSERT_EQ(type.size(), 1u);
  EXPECT_EQ(type[0][0], "bigint");

  exec("DROP TABLE passings");
  exec("CREATE TABLE passings (something INT)");
  auto store = connect();
  ASSERT_TRUE(store);
  auto failed = store->insert(numbered(1, false));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rfind("Can't insert to MySql ", 0), 0u) << *failed;
  EXPECT_EQ(query("SHOW COLUMNS FROM passings").size(), 1u);
}

TEST_F(MySqlStoreTest, TextFromTheDecoderIsStoredVerbatim) {
  auto store = connect();
  ASSERT_TRUE(store);
  const std::string nasty = "x'); DROP TABLE passings; -- \"q\" `b` \\ %s ? :tran_code \xF0\x9F\x8F\x81";
  p3::Passing p;
  p.passing_number = 5;
  p.tran_code = nasty;
  p.decoder_id = "?";
  p.loop_id = "a\xFF" "b";  // broken UTF-8 is stored replaced, not refused
  ASSERT_EQ(store->insert(p), std::nullopt);
  const auto rows = query("SELECT tran_code, decoder_id, loop_id FROM passings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], nasty);
  EXPECT_EQ(rows[0][1], "?");
  EXPECT_EQ(rows[0][2], "a\xEF\xBF\xBD" "b");
}

TEST_F(MySqlStoreTest, LastPassingNumberSkipsResendsAndBreaksTiesById) {
  auto store = connect();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->last_passing_number(), std::nullopt);
  ASSERT_EQ(store->insert(numbered(10, true)), std::nullopt);
  ASSERT_EQ(store->insert(numbered(11, std::nullopt)), std::nullopt);
  EXPECT_EQ(store->last_passing_number(), std::nullopt);  // only resend or unknown rows

  // All within the same second: the later row (higher id) wins.
  for (std::uint64_t n : {20u, 21u, 22u}) ASSERT_EQ(store->insert(numbered(n, false)), std::nullopt);
  ASSERT_EQ(store->insert(numbered(30, true)), std::nullopt);
  ASSERT_EQ(store->insert(numbered(31, std::nullopt)), std::nullopt);
  exec("UPDATE passings SET inserted = '2024-01-01 10:00:00'");
  EXPECT_EQ(store->last_passing_number(), 22u);

  // A row inserted later (by time) beats a higher id.
  exec("UPDATE passings SET inserted = '2024-01-01 10:00:05' WHERE passing_number = 20");
  EXPECT_EQ(store->last_passing_number(), 20u);

  logs::Capture cap("debug");
  auto n = db::db_last_passing_number(url_, 2000, 2);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 20u);
  EXPECT_TRUE(cap.contains("DB version ", "norvoc_mysql"));
}

TEST_F(MySqlStoreTest, WrongPasswordFailsWithoutShowingIt) {
  auto parsed = db::parse_db_url(url_);
  ASSERT_TRUE(parsed);
  const std::string wrong = "WrongPass-7781";
  std::string bad_url = url_;
  bad_url.replace(bad_url.find(*parsed->password), parsed->password->size(), wrong);
  logs::Capture cap("debug");
  auto store = db::connect_store(bad_url, 2000, 2);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().rfind("Can't connect to MySql ", 0), 0u) << store.error();
  EXPECT_NE(store.error().find("Access denied"), std::string::npos) << store.error();
  EXPECT_EQ(store.error().find(wrong), std::string::npos);
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(wrong), std::string::npos) << r.message;
  auto query_result = db::db_last_passing_number(bad_url, 2000, 2);
  ASSERT_FALSE(query_result);
  EXPECT_EQ(query_result.error().find(wrong), std::string::npos);
}

TEST_F(MySqlStoreTest, CompressedConnectionStores) {
  const std::string url = url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "compress=true";
  auto store = db::connect_store(url, 2000, 1);
  ASSERT_TRUE(store) << store.error();
  ASSERT_EQ((*store)->insert(numbered(77, false)), std::nullopt);
  EXPECT_EQ((*store)->last_passing_number(), 77u);
}

TEST_F(MySqlStoreTest, KilledConnectionIsReplaced) {
  auto store = connect(1);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->insert(numbered(1, false)), std::nullopt);
  // Kill every connection of the store's user except our own.
  for (const auto& row : query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = CURRENT_USER() "
                               "AND ID <> CONNECTION_ID()")) {
    ASSERT_TRUE(row[0]);
    exec("KILL " + *row[0]);
  }
  EXPECT_EQ(store->insert(numbered(2, false)), std::nullopt);
  EXPECT_EQ(store->last_passing_number(), 2u);
}

TEST_F(MySqlStoreTest, ServerRestartBetweenInserts) {
#ifdef _WIN32
  GTEST_SKIP() << "the server's restart command is a Linux program, which a Windows program can't wait for";
#endif
  std::string restart;
  NORVOC_REQUIRE_ENV(restart, "NORVOC_TEST_MYSQL_RESTART");
  auto store = connect(2);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->insert(numbered(1, false)), std::nullopt);
  ASSERT_EQ(std::system(restart.c_str()), 0);
  EXPECT_EQ(store->insert(numbered(2, false)), std::nullopt);
  EXPECT_EQ(store->insert(numbered(3, false)), std::nullopt);
  EXPECT_EQ(store->last_passing_number(), 3u);
  reconnect_admin();  // the admin connection died with the server
  EXPECT_EQ(query("SELECT COUNT(*) FROM passings")[0][0], "3");
}

TEST_F(MySqlStoreTest, DatabaseTaskStoresEveryPassingOnItsOwnThread) {
  ASSERT_TRUE(connect());  // the table exists before we poll it
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(64);
  common::CancellationToken token;
  for (std::uint64_t n : {1, 2, 3}) tx.send(numbered(n, false));  // waiting while the store opens
  auto task = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return db::database_task(url_, 2000, 2, std::move(rx), token);
  });
  tx.send(numbered(4, false));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    auto rows = query("SELECT COUNT(*) FROM passings");
    if (!rows.empty() && rows[0][0] == "4") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  token.cancel();
  EXPECT_EQ(task.get(), std::nullopt);
  EXPECT_EQ(query("SELECT GROUP_CONCAT(passing_number ORDER BY passing_number) FROM passings")[0][0], "1,2,3,4");
}

// A varied batch: every column absent in some rows, texts that need escaping, more rows
// than one statement holds.
std::vector<p3::Passing> varied_batch(std::size_t n) {
  std::vector<p3::Passing> batch;
  for (std::size_t i = 0; i < n; ++i) {
    p3::Passing p;
    if (i % 7 != 3) p.passing_number = 1000 + i;
    if (i % 5 != 0) p.rtc_time = "2024-05-01 12:34:" + std::to_string(i % 60);
    if (i % 3 != 1) p.decoder_id = "0A87E5";
    if (i % 11 != 2) p.tran_code = "KX-'" + std::to_string(i) + "\\\" ?";
    if (i % 4 != 1) p.transponder = static_cast<std::uint32_t>(4000000000u + i);
    if (i % 6 != 5) p.strength = 100.5 + static_cast<double>(i % 20);
    if (i % 9 != 4) p.loop_id = "L" + std::to_string(i % 3);
    if (i % 8 != 7) p.hits = static_cast<std::uint16_t>(i % 65536);
    if (i % 2 == 0) p.low_battery = i % 4 == 0;
    if (i % 3 == 0) p.resend = i % 6 == 0;
    if (i % 5 == 1) p.modified = true;
    if (i % 13 != 0) p.gps_locked = i % 26 == 1;
    batch.push_back(std::move(p));
  }
  return batch;
}

TEST_F(MySqlStoreTest, BatchGivesTheRowsOfOneByOneInserts) {
  auto store = connect();
  ASSERT_TRUE(store);
  const auto batch = varied_batch(1203);  // three statements: 500, 500 and 203 rows
  for (const auto& p : batch) ASSERT_EQ(store->insert(p), std::nullopt);
  const auto one_by_one = query(kColumns);
  exec("TRUNCATE TABLE passings");

  const auto outcomes = store->insert_many(batch);
  EXPECT_EQ(outcomes, std::vector<db::InsertOutcome>(batch.size()));
  const auto batched = query(kColumns);
  ASSERT_EQ(batched.size(), batch.size());
  EXPECT_EQ(batched, one_by_one);
  // Both prepared statements stay usable: a second batch and a single insert.
  EXPECT_EQ(store->insert_many(std::span(batch).first(600)), std::vector<db::InsertOutcome>(600));
  EXPECT_EQ(store->insert(batch[0]), std::nullopt);
  EXPECT_EQ(query("SELECT COUNT(*) FROM passings")[0][0], "1804");
  EXPECT_TRUE(store->insert_many({}).empty());
}

TEST_F(MySqlStoreTest, RefusedPassingsOfABatchAreFoundAndTheOthersStoredOnce) {
  auto store = connect();
  ASSERT_TRUE(store);
  // A number beyond BIGINT: the server refuses the row (strict mode, MariaDB's default).
  const std::uint64_t too_big = 9223372036854775808ULL;
  auto single = store->insert(numbered(too_big, false));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->rfind("Can't insert to MySql Out of range", 0), 0u) << *single;

  // Culprits at the start, in the middle of the first statement, at the end of the first
  // and alone in the last.
  auto batch = varied_batch(1001);
  const std::vector<std::size_t> bad = {0, 250, 499, 1000};
  for (std::size_t i : bad) batch[i].passing_number = too_big;
  const auto outcomes = store->insert_many(batch);
  ASSERT_EQ(outcomes.size(), batch.size());
  std::vector<std::string> want_numbers;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (std::find(bad.begin(), bad.end(), i) != bad.end()) {
      EXPECT_EQ(outcomes[i].status, db::InsertStatus::refused) << i;
      EXPECT_EQ(outcomes[i].error, *single) << i;
    } else {
      EXPECT_EQ(outcomes[i], db::InsertOutcome{}) << i;
      want_numbers.push_back(batch[i].passing_number ? std::to_string(*batch[i].passing_number) : "-");
    }
  }
  std::vector<std::string> numbers;
  for (const auto& row : query("SELECT passing_number FROM passings ORDER BY id")) numbers.push_back(row[0].value_or("-"));
  EXPECT_EQ(numbers, want_numbers);
}

TEST_F(MySqlStoreTest, NonTransactionalTableGetsBatchesRowByRow) {
  // A multi-row INSERT into a MyISAM table would keep the rows before a refused one, or
  // store the bad value altered. Without transactions a retry after a lost answer can't
  // tell whether a row is in: the store says so once, at its first insert.
  exec(std::string(db::mysql::kCreateTable) + " ENGINE=MyISAM");
  logs::Capture cap("debug");
  auto store = connect();
  ASSERT_TRUE(store);
  auto batch = varied_batch(5);
  batch[2].passing_number = 9223372036854775808ULL;
  const auto outcomes = store->insert_many(batch);
  EXPECT_EQ(cap.find("Table passings uses the engine MyISAM, which has no transactions: a passing whose answer is "
                     "lost may be stored twice when it is sent again",
                     "norvoc_mysql")
                .size(),
            1u);
  ASSERT_EQ(outcomes.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(outcomes[i].status, i == 2 ? db::InsertStatus::refused : db::InsertStatus::stored) << i;
  }
  std::vector<std::string> numbers;
  for (const auto& row : query("SELECT passing_number FROM passings ORDER BY id")) numbers.push_back(row[0].value_or("-"));
  EXPECT_EQ(numbers, (std::vector<std::string>{"1000", "1001", "-", "1004"}));
}

TEST_F(MySqlStoreTest, TableWithoutTheColumnsRefusesEveryPassing) {
  ASSERT_TRUE(connect());
  exec("DROP TABLE passings");
  exec("CREATE TABLE passings (something INT)");
  auto store = connect();
  ASSERT_TRUE(store);
  const auto outcomes = store->insert_many(varied_batch(3));
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, db::InsertStatus::refused);
    EXPECT_EQ(o.error.rfind("Can't insert to MySql Unknown column", 0), 0u) << o.error;
  }
}

// Each chunk commits together with its row in norvoc_chunks. A chunk whose COMMIT got no
// answer comes back marked with that row; before its passings are inserted again the store
// reads the row, and inserts only what is not in.
TEST_F(MySqlStoreTest, ChunkWhoseCommitAnswerWasLostIsStoredOnce) {
  auto store = connect();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->insert_many(std::vector<p3::Passing>{numbered(1, false)}), std::vector<db::InsertOutcome>(1));
  EXPECT_EQ(query("SELECT COUNT(*) FROM norvoc_chunks WHERE seq >= 1")[0][0], "1");

  const std::string writer(32, 'a');
  exec("INSERT INTO norvoc_chunks (writer, seq) VALUES ('" + writer + "', 7)");
  exec("INSERT INTO passings (passing_number) VALUES (10), (11)");  // chunk 7, committed
  std::vector<db::StoreItem> items{{numbered(10, false), db::mysql::commit_mark(writer, 7, 1)},
                                   {numbered(11, false), db::mysql::commit_mark(writer, 7, 1)},
                                   {numbered(12, false), db::mysql::commit_mark(writer, 8, 1)},  // never committed
                                   {numbered(13, false), db::mysql::commit_mark(writer, 8, 1)},
                                   {numbered(14, false), ""}};
  logs::Capture cap("debug");
  EXPECT_EQ(store->insert_items(items), std::vector<db::InsertOutcome>(items.size()));
  EXPECT_TRUE(cap.contains("A chunk of 2 rows whose answer was lost is stored", "norvoc_mysql"));
  EXPECT_EQ(stored_numbers(), (std::vector<std::string>{"1", "10", "11", "12", "13", "14"}));
  for (const auto& item : items) EXPECT_EQ(item.mark, "");
}

// A transaction left open on the server by a client that has gone: its chunk row and its
// passings inserted, its COMMIT lost on the way. Its connection holds them for hours.
class OpenChunk {
 public:
  OpenChunk(const db::mysql::MySqlConfig& config, const std::string& writer, std::uint64_t chunk,
            const std::vector<std::uint64_t>& numbers) {
    auto conn = db::mysql::open_connection(config);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return;
    conn_ = std::move(*conn);
    std::string rows;
    for (auto n : numbers) rows += (rows.empty() ? "(" : ", (") + std::to_string(n) + ")";
    for (const std::string& sql :
         {std::string("START TRANSACTION"),
          "INSERT INTO norvoc_chunks (writer, seq) VALUES ('" + writer + "', " + std::to_string(chunk) + ")",
          "INSERT INTO passings (passing_number) VALUES " + rows}) {
      auto failed = db::mysql::execute(*conn_, sql, config);
      EXPECT_FALSE(failed) << sql << ": " << failed->text;
    }
  }
  std::uint64_t thread_id() const { return conn_ ? mysql_thread_id(conn_->mysql.get()) : 0; }
  // What the lost COMMIT would have done had it arrived after all; false once the
  // connection is gone.
  bool commit() { return conn_ && mysql_commit(conn_->mysql.get()) == 0; }

 private:
  ConnectionPtr conn_;
};

std::vector<db::StoreItem> items_of(const std::vector<std::uint64_t>& numbers, const std::string& mark) {
  std::vector<db::StoreItem> items;
  for (auto n : numbers) {
    p3::Passing p;
    p.passing_number = n;
    items.push_back({std::move(p), mark});
  }
  return items;
}

// The retry ends the connection whose transaction still holds the chunk, which rolls it
// back, and stores the chunk once; the store's own account may end its own connections.
TEST_F(MySqlStoreTest, OpenTransactionOfALostCommitIsEndedAndItsChunkStoredOnce) {
  std::string append_url;
  NORVOC_REQUIRE_ENV(append_url, "NORVOC_TEST_MYSQL_APPEND_URL");
  for (const std::string& url : {url_, append_url}) {
    SCOPED_TRACE(url.substr(0, url.find(':', 8)));
    exec("DROP TABLE IF EXISTS passings");
    auto store = connect_as(url);
    ASSERT_TRUE(store);
    auto config = db::mysql::parse_mysql_url(url);
    ASSERT_TRUE(config);
    const std::string writer(32, 'b');
    OpenChunk orphan(*config, writer, 3, {77, 78});
    {
      // A store opening meanwhile (the converter restarted, say) clears old chunk rows
      // without waiting on the held one.
      logs::Capture start_cap("debug");
      auto second = connect_as(url);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->insert(numbered(90, false)), std::nullopt);
      for (const auto& r : start_cap.records()) EXPECT_GT(r.level, logs::Level::Warn) << r.message;
    }
    auto items = items_of({77, 78}, db::mysql::commit_mark(writer, 3, orphan.thread_id()));
    auto later = items_of({79}, "");
    items.push_back(later[0]);
    logs::Capture cap("info");
    EXPECT_EQ(store->insert_items(items), std::vector<db::InsertOutcome>(items.size()));
    EXPECT_TRUE(cap.contains(fmt::format("Ended the connection {} whose COMMIT of 2 passings got no answer",
                                         orphan.thread_id()),
                             "norvoc_mysql"));
    EXPECT_FALSE(orphan.commit());  // too late: its connection is gone
    EXPECT_EQ(stored_numbers(), (std::vector<std::string>{"90", "77", "78", "79"}));
    exec("DELETE FROM norvoc_chunks");
  }
}

// When the open transaction can't be ended (here it belongs to another account), its chunk
// waits, marked, for a later attempt, the failure is logged, and the passings behind it are
// stored meanwhile. Once the transaction ends the chunk is settled without a double.
TEST_F(MySqlStoreTest, ChunkThatCanNotBeToldYetWaitsAndTheOthersAreStored) {
  std::string append_url;
  NORVOC_REQUIRE_ENV(append_url, "NORVOC_TEST_MYSQL_APPEND_URL");
  auto store = connect_as(append_url);
  ASSERT_TRUE(store);
  const std::string writer(32, 'c');
  OpenChunk other(config_, writer, 5, {50, 51});
  auto items = items_of({50, 51}, db::mysql::commit_mark(writer, 5, other.thread_id()));
  const std::string mark = items[0].mark;
  for (auto& item : items_of({52, 53}, "")) items.push_back(item);

  logs::Capture cap("info");
  const auto outcomes = store->insert_items(items);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].status, db::InsertStatus::unknown);
  EXPECT_EQ(outcomes[1].status, db::InsertStatus::unknown);
  EXPECT_EQ(outcomes[2], db::InsertOutcome{});
  EXPECT_EQ(outcomes[3], db::InsertOutcome{});
  EXPECT_EQ(items[0].mark, mark);
  EXPECT_TRUE(cap.contains(fmt::format("Can't end the connection {}", other.thread_id()), "norvoc_mysql"));
  EXPECT_TRUE(cap.contains("Can't tell whether a chunk of 2 passings whose COMMIT got no answer is stored",
                           "norvoc_mysql"));
  EXPECT_EQ(stored_numbers(), (std::vector<std::string>{"52", "53"}));

  ASSERT_TRUE(other.commit());
  std::vector<db::StoreItem> retry(items.begin(), items.begin() + 2);
  EXPECT_EQ(store->insert_items(retry), std::vector<db::InsertOutcome>(2));
  EXPECT_EQ(query("SELECT GROUP_CONCAT(passing_number ORDER BY passing_number) FROM passings")[0][0],
            "50,51,52,53");
}

// Should the chunk table go away under a running store, a chunk whose answer was lost can
// never be told: it is stored again (a double can be found, a loss can't), and the store
// goes on without the table, saying both once.
TEST_F(MySqlStoreTest, ChunkTableDroppedUnderTheStore) {
  auto store = connect();
  ASSERT_TRUE(store);
  exec("DROP TABLE norvoc_chunks");
  auto items = items_of({60, 61}, db::mysql::commit_mark(std::string(32, 'd'), 1, 1));
  for (auto& item : items_of({62}, "")) items.push_back(item);
  logs::Capture cap("debug");
  EXPECT_EQ(store->insert_items(items), std::vector<db::InsertOutcome>(items.size()));
  EXPECT_EQ(cap.find("they are stored again and may be stored twice", "norvoc_mysql").size(), 1u);
  EXPECT_EQ(store->insert_items(items), std::vector<db::InsertOutcome>(items.size()));
  EXPECT_EQ(cap.find("Can't write the table norvoc_chunks", "norvoc_mysql").size(), 1u);
  EXPECT_EQ(stored_numbers(), (std::vector<std::string>{"60", "61", "62", "60", "61", "62"}));
}

// Accounts with fewer privileges. One that may SELECT, INSERT and CREATE (append-only)
// keeps the commit check; one that may not CREATE the chunk table stores every passing and
// says once at start what it lacks and what that costs.
TEST_F(MySqlStoreTest, RestrictedAccountsStoreEveryPassing) {
  struct Case {
    const char* name;
    const char* url_env;
    bool tables_there;  // made beforehand by an account that may
    bool chunk_table_there;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"append-only account", "NORVOC_TEST_MYSQL_APPEND_URL", false, false, nullptr},
      {"no CREATE, tables there", "NORVOC_TEST_MYSQL_INSERT_URL", true, true, nullptr},
      {"no CREATE, no chunk table", "NORVOC_TEST_MYSQL_INSERT_URL", true, false,
       "The MySQL account lacks the CREATE privilege on the table norvoc_chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    NORVOC_REQUIRE_ENV(url, c.url_env);
    exec("DROP TABLE IF EXISTS norvoc_chunks");
    exec("DROP TABLE IF EXISTS passings");
    if (c.tables_there) {
      ASSERT_TRUE(connect());
    }
    if (!c.chunk_table_there) exec("DROP TABLE IF EXISTS norvoc_chunks");
    logs::Capture cap("debug");
    auto store = connect_as(url);
    ASSERT_TRUE(store);
    const auto batch = varied_batch(1203);
    EXPECT_EQ(store->insert_many(batch), std::vector<db::InsertOutcome>(batch.size()));
    EXPECT_EQ(store->insert_many(batch), std::vector<db::InsertOutcome>(batch.size()));
    if (c.warning) {
      EXPECT_EQ(cap.find(c.warning, "norvoc_mysql").size(), 1u);
      EXPECT_TRUE(cap.contains("every passing is stored, but one whose COMMIT answer is lost may be stored twice",
                               "norvoc_mysql"));
    } else {
      for (const auto& r : cap.records()) EXPECT_GT(r.level, logs::Level::Warn) << r.message;
    }
    std::vector<std::string> want;
    for (int twice = 0; twice < 2; ++twice) {
      for (const auto& p : batch) want.push_back(p.passing_number ? std::to_string(*p.passing_number) : "-");
    }
    EXPECT_EQ(stored_numbers(), want);
    if (!c.warning) {
      EXPECT_EQ(query("SELECT COUNT(*) FROM norvoc_chunks")[0][0], "6");  // one row per chunk
    }
  }
}

TEST_F(MySqlStoreTest, UnreachableServerMakesTheWholeBatchUnreachable) {
  db::mongo::testing::TcpRelay relay(config_.port);
  std::string url = url_;
  const std::string port = ":" + std::to_string(config_.port) + "/";
  url.replace(url.find(port), port.size(), ":" + std::to_string(relay.port()) + "/");
  auto store = db::connect_store(url, 1000, 1);
  ASSERT_TRUE(store) << store.error();
  const auto batch = varied_batch(5);
  ASSERT_EQ((*store)->insert_many(std::span(batch).first(2)), std::vector<db::InsertOutcome>(2));

  relay.set_open(false);
  const auto outcomes = (*store)->insert_many(batch);
  ASSERT_EQ(outcomes.size(), batch.size());
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, db::InsertStatus::unreachable);
    EXPECT_FALSE(o.error.empty());
    EXPECT_EQ(o.error.find(*config_.password), std::string::npos) << o.error;
  }
  // The single insert says the same.
  EXPECT_TRUE((*store)->insert(batch[0]));

  relay.set_open(true);
  EXPECT_EQ((*store)->insert_many(batch), std::vector<db::InsertOutcome>(batch.size()));
  EXPECT_EQ(query("SELECT COUNT(*) FROM passings")[0][0], "7");
}

}  // namespace
