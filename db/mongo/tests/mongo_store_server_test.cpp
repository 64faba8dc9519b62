// The MongoDB store against a real server speaking the MongoDB wire protocol.
// The server's URL comes from NORVOC_TEST_MONGO_URL (scripts/services/mongo.sh sets it);
// without it these tests are skipped, and fail in CI.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "db/mongo/bson_doc.hpp"
#include "db/mongo/bson_passing.hpp"
#include "db/mongo/mongo_log.hpp"
#include "db/mongo/mongo_store.hpp"
#include "db/mongo/tests/test_sockets.hpp"
#include "db/tests/outcome_print.hpp"
#include "db/tests/retry_items.hpp"
#include "db/tests/server_env.hpp"
#include "db/db_task.hpp"
#include "db/store.hpp"
#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "logs/log.hpp"

namespace {

using db::mongo::BsonDoc;
using db::mongo::mongo_connect;

// Given as the connect time-out. The socket time-out has a floor of 10 s, so with 5000 here a
// stalled server holds a call for about 10 s, not 5.
constexpr std::uint32_t kTimeoutMs = 5000;

// "mongodb://host:port" of the test server, without path or options.
std::string server_base(const std::string& url) {
  // Skips the scheme, so the search for the path does not stop at the slashes of "://".
  const auto host_start = url.find("://") + 3;
  return url.substr(0, url.find_first_of("/?", host_start));
}

// Reads the digits after the last colon, so the test URL has to name its port. Without one the
// last colon is that of "://", and std::stoi throws on "//host". The relay connects to this port
// on loopback, so tests that use it need the server to be reachable there.
std::uint16_t server_port(const std::string& url) {
  const std::string base = server_base(url);
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// Gives the tests a second way to the server: client_ talks to it directly, past the store under
// test and past any relay, so stored documents can be counted while the store is cut off. The
// tests share the one collection `norvoc.passings`, emptied before a test and not after it, so
// they must not run side by side against the same server.
class MongoServer : public testing::Test {
 protected:
  void SetUp() override {
    NORVOC_REQUIRE_ENV(url_, "NORVOC_TEST_MONGO_URL");
    base_ = server_base(url_);
    // libmongoc has to be initialised before the first of its other functions is called, here
    // mongoc_client_new, which gives null for a URL it cannot parse.
    db::mongo::init_mongoc_once();
    client_ = mongoc_client_new(url_.c_str());
    ASSERT_NE(client_, nullptr);
    // Dropping removes the indexes together with the documents, so a unique index made by one test
    // does not refuse the passings of the next.
    drop("norvoc", "passings");
  }
  void TearDown() override {
    // googletest runs TearDown also after SetUp was skipped or failed fatally, and client_ can
    // still be null then.
    if (client_) mongoc_client_destroy(client_);
  }

  void drop(const char* database, const char* collection) {
    mongoc_collection_t* c = mongoc_client_get_collection(client_, database, collection);
    bson_error_t error;
    mongoc_collection_drop(c, &error);  // "ns not found" when it is not there: fine
    mongoc_collection_destroy(c);
  }

  // Every document of a collection, in natural order.
  std::vector<BsonDoc> documents(const char* database = "norvoc", const char* collection = "passings") {
    std::vector<BsonDoc> out;
    mongoc_collection_t* c = mongoc_client_get_collection(client_, database, collection);
    // An empty filter matches every document.
    BsonDoc filter = db::mongo::new_bson_doc();
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, filter.get(), nullptr, nullptr);
    // The cursor owns what it hands out, and `doc` is valid only until the next step, so the loop
    // keeps a copy.
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) out.emplace_back(bson_copy(doc));
    bson_error_t error;
    // The loop ends the same way at the end of the data and on an error. Without this check a read
    // that broke off would pass for a small collection.
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(c);
    return out;
  }

  // Writes the document as it stands, without the `inserted` time a store would add. If it has no
  // `_id`, libmongoc generates one on the way out.
  void insert_raw(const bson_t& doc) {
    mongoc_collection_t* c = mongoc_client_get_collection(client_, "norvoc", "passings");
    bson_error_t error;
    EXPECT_TRUE(mongoc_collection_insert_one(c, &doc, nullptr, nullptr, &error)) << error.message;
    mongoc_collection_destroy(c);
  }

  // The organiser's collection may carry a unique index: a number stored already is refused.
  void make_numbers_unique() {
    BsonDoc command = db::mongo::new_bson_doc();
    // The server takes the first key of a command document as the command's name, so this one has
    // to be appended before `indexes`. The command creates the collection if the drop in SetUp has
    // removed it.
    BSON_APPEND_UTF8(command.get(), "createIndexes", "passings");
    bson_t indexes;
    bson_t index;
    bson_t keys;
    BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
    BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
    // While a nested document is open its parent must not be written to. That is why `keys` is
    // closed before `name` and `unique` go into `index`, and the rest is closed from the inside
    // out. The result is {createIndexes: "passings", indexes: [{key: {passing_number: 1}, name:
    // "unique_number", unique: true}]}.
    BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &keys);
    BSON_APPEND_INT32(&keys, "passing_number", 1);
    bson_append_document_end(&index, &keys);
    BSON_APPEND_UTF8(&index, "name", "unique_number");
    BSON_APPEND_BOOL(&index, "unique", true);
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(command.get(), &indexes);
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_command_simple(client_, "norvoc", command.get(), nullptr, nullptr, &error))
        << error.message;
  }

  // The passing numbers of the collection, sorted, duplicates kept.
  std::vector<std::uint64_t> stored_numbers() {
    // Documents that cannot be read as a passing, or have no number, are left out, so the result
    // can be shorter than documents(). A passing stored twice shows up as a repeated number.
    std::vector<std::uint64_t> numbers;
    for (const auto& doc : documents()) {
      auto p = db::mongo::passing_from_bson(*doc);
      if (p && p->passing_number) numbers.push_back(*p->passing_number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  db::StoreHandle open(const std::string& url, std::uint8_t pool = 4) {
    auto store = mongo_connect(url, kTimeoutMs, pool);
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here and a null handle returned, so callers have to assert on the handle before using it.
    EXPECT_TRUE(store) << store.error();
    return store ? *store : nullptr;
  }

  std::string url_;
  std::string base_;
  mongoc_client_t* client_ = nullptr;
};

// Two calls with the same arguments give equal passings, which the retry tests rely on to tell a
// repeated attempt from a new passing. `resend` decides whether last_passing_number considers the
// passing: false counts, true and absent do not.
p3::Passing numbered(std::uint64_t number, std::optional<bool> resend) {
  p3::Passing p = p3::default_passing();
  p.passing_number = number;
  p.resend = resend;
  p.transponder = 4711;
  return p;
}

// Values chosen at the edges of the BSON types: the passing number is 2^63 - 1, the largest a
// signed 64-bit integer holds; the transponder is 2^32 - 1, too large for int32; the strength is a
// whole number that must still be stored as a double; `empty_fields` is present but empty, which
// is not the same as absent.
p3::Passing full_passing() {
  p3::Passing p;
  p.decoder_id = "0A87E5";
  p.controller_id = "0B0000";
  p.request_id = 42;
  p.passing_number = 9223372036854775807ULL;
  p.transponder = 4294967295U;
  p.rtc_time = "2024-05-01 12:34:56.789";
  p.strength = 117.0;
  p.hits = 23;
  p.low_battery = false;
  p.resend = false;
  p.modified = true;
  p.gps_locked = false;
  p.tran_code = "KX-123";
  p.user_flags = 1;
  p.driver_id = 2;
  p.sport = 3;
  p.voltage = 4.2;
  p.temperature = -5;
  p.car_id = 6;
  p.loop_id = "L1";
  p.empty_fields = std::vector<std::string>{};
  return p;
}

TEST_F(MongoServer, InsertKeepsExactTypesBetweenIdAndInsertTime) {
  // The capture has to exist before the store is opened, or the "Connected" record would be
  // missed.
  logs::Capture cap("debug");
  auto store = open(url_);
  ASSERT_TRUE(store);
  EXPECT_TRUE(cap.contains("Connected to Mongo `norvoc`", "norvoc_mongo"));
  EXPECT_EQ(store->check(), std::nullopt);
  const p3::Passing passing = full_passing();
  EXPECT_EQ(store->insert(passing), std::nullopt);
  EXPECT_EQ(cap.find("Inserted ", "norvoc_mongo").size(), 1u);

  auto docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  // _id, then the passing's 22 elements with their exact types, then the insert time.
  const std::vector<std::pair<std::string, bson_type_t>> want = {
      {"_id", BSON_TYPE_OID},           {"msg", BSON_TYPE_UTF8},
      {"decoder_id", BSON_TYPE_UTF8},   {"controller_id", BSON_TYPE_UTF8},
      {"request_id", BSON_TYPE_INT64},  {"passing_number", BSON_TYPE_INT64},
      {"transponder", BSON_TYPE_INT64}, {"rtc_time", BSON_TYPE_UTF8},
      {"strength", BSON_TYPE_DOUBLE},   {"hits", BSON_TYPE_INT32},
      {"low_battery", BSON_TYPE_BOOL},  {"resend", BSON_TYPE_BOOL},
      {"modified", BSON_TYPE_BOOL},     {"gps_locked", BSON_TYPE_BOOL},
      {"tran_code", BSON_TYPE_UTF8},    {"user_flags", BSON_TYPE_INT64},
      {"driver_id", BSON_TYPE_INT32},   {"sport", BSON_TYPE_INT32},
      {"voltage", BSON_TYPE_DOUBLE},    {"temperature", BSON_TYPE_INT32},
      {"car_id", BSON_TYPE_INT32},      {"loop_id", BSON_TYPE_UTF8},
      {"empty_fields", BSON_TYPE_ARRAY}, {"inserted", BSON_TYPE_DATE_TIME}};
  std::vector<std::pair<std::string, bson_type_t>> got;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, docs[0].get()));
  while (bson_iter_next(&it)) got.emplace_back(bson_iter_key(&it), bson_iter_type(&it));
  // Comparing the vectors checks the order of the elements as well as their names and types.
  EXPECT_EQ(got, want);
  // Starts the iterator afresh, since the loop above has run it to the end.
  ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), "temperature"));
  EXPECT_EQ(bson_iter_int32(&it), -5);

  auto back = db::mongo::passing_from_bson(*docs[0]);
  ASSERT_TRUE(back) << back.error();
  // The round trip also shows that reading copes with the added `_id` and `inserted`.
  EXPECT_EQ(*back, passing);
  EXPECT_EQ(store->last_passing_number(), 9223372036854775807ULL);
}

TEST_F(MongoServer, LastPassingNumberIsTheNewestNonResend) {
  auto store = open(url_);
  ASSERT_TRUE(store);
  for (const auto& p : {numbered(5, false), numbered(3, false), numbered(9, true), numbered(7, std::nullopt)}) {
    ASSERT_EQ(store->insert(p), std::nullopt);
  }
  // The answer 3 is neither the highest number (5, or 9 with resends) nor the last one inserted
  // (7, whose `resend` is absent). Storing 2 afterwards makes the answer go down, so it follows
  // the insert time and not the number.
  EXPECT_EQ(store->last_passing_number(), 3u);
  ASSERT_EQ(store->insert(numbered(2, false)), std::nullopt);
  EXPECT_EQ(store->last_passing_number(), 2u);
}

TEST_F(MongoServer, DocumentsWithoutInsertTimeStillCount) {
  // Stored before the insert time was written: the newest _id wins among them, and any
  // document with an insert time is newer.
  for (std::uint64_t n : {11, 12}) {
    // The passing's plain BSON form has no insert time, so insert_raw leaves documents that can be
    // ordered by `_id` alone. The second, 12, has the newer one. Passing 1, stored later through
    // the store, then wins despite its lower number.
    auto doc = db::mongo::passing_to_bson(numbered(n, false));
    ASSERT_TRUE(doc);
    insert_raw(**doc);
  }
  auto store = open(url_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->last_passing_number(), 12u);
  ASSERT_EQ(store->insert(numbered(1, false)), std::nullopt);
  EXPECT_EQ(store->last_passing_number(), 1u);
}

TEST_F(MongoServer, NothingToFindGivesNoneQuietly) {
  logs::Capture cap("debug");
  auto store = open(url_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->last_passing_number(), std::nullopt);  // empty collection
  for (const auto& p : {numbered(9, true), numbered(7, std::nullopt)}) ASSERT_EQ(store->insert(p), std::nullopt);
  p3::Passing unnumbered = p3::default_passing();
  // Makes this passing match the query, so the lookup finds a document and gets none from its
  // missing number. The two before it are not matched at all.
  unnumbered.resend = false;
  ASSERT_EQ(store->insert(unnumbered), std::nullopt);
  EXPECT_EQ(store->last_passing_number(), std::nullopt);  // the match has no number
  EXPECT_FALSE(cap.contains("Can't create Mongo cursor"));
}

TEST_F(MongoServer, UnreadableNewestDocumentWarnsAndGivesNone) {
  BsonDoc bad = db::mongo::new_bson_doc();
  BSON_APPEND_INT32(bad.get(), "hits", 1);  // no msg
  // With `resend` false the query picks this document, and the failure then comes from reading it,
  // not from finding nothing.
  BSON_APPEND_BOOL(bad.get(), "resend", false);
  insert_raw(*bad);
  logs::Capture cap("debug");
  auto store = open(url_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->last_passing_number(), std::nullopt);
  EXPECT_TRUE(cap.contains("Can't create Mongo cursor missing field `msg`", "norvoc_mongo"));
}

TEST_F(MongoServer, NumberBeyondBsonRangeIsRefusedAndNothingStored) {
  auto store = open(url_);
  ASSERT_TRUE(store);
  // This is 2^63, one more than a signed 64-bit integer can hold, so the passing cannot be turned
  // into BSON at all.
  auto error = store->insert(numbered(9223372036854775808ULL, false));
  ASSERT_TRUE(error);
  // rfind with position 0 can match only at the very start, so this tests that the text begins
  // with "Err ". The other tests use the same form.
  EXPECT_EQ(error->rfind("Err ", 0), 0u) << *error;
  EXPECT_NE(error->find("9223372036854775808"), std::string::npos) << *error;
  EXPECT_TRUE(documents().empty());
}

TEST_F(MongoServer, UrlDatabaseDoesNotChangeWhereItWrites) {
  // SetUp empties only `norvoc`, so leftovers here would make the last check fail.
  drop("otherdb", "passings");
  auto store = open(base_ + "/otherdb");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->insert(numbered(77, false)), std::nullopt);
  EXPECT_EQ(documents("norvoc", "passings").size(), 1u);
  EXPECT_TRUE(documents("otherdb", "passings").empty());
}

TEST_F(MongoServer, StoreValuesReplaceTheUrlOptions) {
  // A pool of 0 and a 1 ms connect time-out in the URL would break the store; ours replace them.
  auto store = open(base_ + "/?maxPoolSize=0&connectTimeoutMS=1&appname=other", 2);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->insert(numbered(1, false)), std::nullopt);
}

TEST_F(MongoServer, ReachedThroughStoreSelectionAndStartUpQuery) {
  auto store = db::connect_store(url_, kTimeoutMs, 1);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->check(), std::nullopt);
  ASSERT_EQ((*store)->insert(numbered(41, false)), std::nullopt);
  auto last = db::db_last_passing_number(url_, kTimeoutMs, 1);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, 41u);
}

TEST_F(MongoServer, OutageGivesErrorTextsAndTheStoreRecovers) {
  // The store is opened on the relay's port, while client_ keeps its direct connection. Shutting
  // the relay is an outage for the store alone.
  db::mongo::testing::TcpRelay relay(server_port(url_));
  auto store = open("mongodb://127.0.0.1:" + std::to_string(relay.port()) + "/", 4);
  ASSERT_TRUE(store);
  // Gets the connection working first, so that the outage hits a store that is in use.
  ASSERT_EQ(store->insert(numbered(1, false)), std::nullopt);

  relay.set_open(false);
  auto insert_error = store->insert(numbered(2, false));
  ASSERT_TRUE(insert_error);
  EXPECT_EQ(insert_error->rfind("Err ", 0), 0u) << *insert_error;
  auto check_error = store->check();
  ASSERT_TRUE(check_error);
  EXPECT_EQ(check_error->rfind("connection error ", 0), 0u) << *check_error;
  logs::Capture cap("debug");
  EXPECT_EQ(store->last_passing_number(), std::nullopt);
  EXPECT_TRUE(cap.contains("Can't create Mongo cursor ", "norvoc_mongo"));

  // The same store gets through again once the server is back (no reopening).
  relay.set_open(true);
  // Any text will do: it makes the loop below run at least once.
  std::optional<std::string> error = "not tried";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (error && std::chrono::steady_clock::now() < deadline) {
    error = store->insert(numbered(3, false));
    // One attempt may not be enough, because the client can put off trying a server again after a
    // failure. Failed inserts are therefore repeated for up to 60 s.
    if (error) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(store->last_passing_number(), 3u);
}

TEST_F(MongoServer, PasswordNeverReachesLogOrErrorText) {
  const std::string encoded = "Pa55-W%C3%B6rd%21x";
  const std::string host = base_.substr(base_.find("://") + 3);
  // Three URLs that give libmongoc something to complain about: an unknown option, an unknown
  // mechanism and a mechanism the server may not offer. Whether the store opens depends on the
  // server, so both outcomes are handled below.
  const std::vector<std::string> urls = {
      "mongodb://racer:" + encoded + "@" + host + "/?authSource=admin&unknownOption=1",
      "mongodb://racer:" + encoded + "@" + host + "/?authMechanism=NOPE",
      "mongodb://racer:" + encoded + "@" + host + "/norvoc?authMechanism=PLAIN",
  };
  for (const auto& url : urls) {
    logs::Capture cap("trace");
    auto store = mongo_connect(url, 2000, 4);
    std::vector<std::string> texts;
    for (const auto& r : cap.records()) texts.push_back(r.message);
    if (!store) {
      texts.push_back(store.error());
    } else {
      if (auto e = (*store)->check()) texts.push_back(*e);
      if (auto e = (*store)->insert(numbered(1, false))) texts.push_back(*e);
      (void)(*store)->last_passing_number();
      // The records are read again because the calls on the store may have added some. Those from
      // opening are then checked twice, which does no harm.
      for (const auto& r : cap.records()) texts.push_back(r.message);
    }
    for (const auto& t : texts) {
      // Neither as written nor decoded ("Pa55-W\xC3\xB6rd!x").
      EXPECT_EQ(t.find("Pa55"), std::string::npos) << url << " gave: " << t;
    }
  }
  // libmongoc's own records come through the logger, masked.
  logs::Capture cap("trace");
  (void)mongo_connect("mongodb://racer:" + encoded + "@" + host + "/?unknownOption=1", 2000, 4);
  // Shows that libmongoc's records do reach the capture. Without it the search above could pass
  // simply because nothing was logged.
  EXPECT_TRUE(cap.contains("Unsupported URI option", "norvoc_mongo"));
}

using db_test::as_items;
using db_test::store_until_reached;

TEST_F(MongoServer, InsertWhoseAnswerWasLostIsNotStoredTwice) {
  db::mongo::testing::TcpRelay relay(server_port(url_));
  auto store = open("mongodb://127.0.0.1:" + std::to_string(relay.port()) + "/", 4);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->insert(numbered(1, false)), std::nullopt);

  // The server stores passing 2, but the client never hears so.
  auto items = as_items({numbered(2, false)});
  relay.set_cut_answers(true);
  auto first = store->insert_items(items);
  ASSERT_EQ(first.size(), 1u);
  // The status is `unknown`, not `refused`: the client cannot tell whether the server stored the
  // passing. The same `items` must go into the retry, as their marks hold the `_id` by which the
  // server recognises it.
  EXPECT_EQ(first[0].status, db::InsertStatus::unknown);
  EXPECT_EQ(first[0].error.rfind("Err ", 0), 0u) << first[0].error;
  relay.set_cut_answers(false);

  logs::Capture cap("debug");
  // A default InsertOutcome means stored, without an error text, so this expects one stored
  // passing.
  EXPECT_EQ(store_until_reached(*store, items), std::vector<db::InsertOutcome>(1));
  EXPECT_TRUE(cap.contains("stored by an earlier attempt", "norvoc_mongo"));
  EXPECT_EQ(documents().size(), 2u);

  // An equal passing that is a new one gets a document of its own.
  EXPECT_EQ(store->insert(numbered(2, false)), std::nullopt);
  // insert() starts with a fresh mark and so a new `_id`, although the passing equals the one
  // stored before.
  EXPECT_EQ(documents().size(), 3u);
}

// The database task on this back end: every passing is stored exactly once, also those
// that arrive while the server is unreachable.
TEST_F(MongoServer, DatabaseTaskStoresEveryPassingAcrossAnOutage) {
  db::mongo::testing::TcpRelay relay(server_port(url_));
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(relay.port()) + "/";
  // Room for far more than the ten passings sent, so none is pushed out of the channel while the
  // task is held up by the outage.
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(1024);
  common::CancellationToken token;
  // A value the task would not leave on a normal end, so the check after the join fails if nothing
  // was assigned.
  common::TaskResult result = "not run";
  // The receiver moves into the thread; the rest is captured by reference and has to outlive it.
  // The checks up to the join are EXPECTs for that reason: leaving the test early would destroy a
  // joinable std::thread, which ends the process.
  std::thread task([&, rx = std::move(rx)]() mutable {
    result = db::database_task(url, kTimeoutMs, 4, std::move(rx), token);
  });
  // Counts over the direct connection, so it works while the relay is shut. It returns the count
  // it last read, so a time-out shows how far the task got.
  const auto wait_for_count = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stored_numbers().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return stored_numbers().size();
  };

  for (std::uint64_t n = 1; n <= 5; ++n) tx.send(numbered(n, false));
  EXPECT_EQ(wait_for_count(5), 5u);
  relay.set_open(false);
  for (std::uint64_t n = 6; n <= 10; ++n) tx.send(numbered(n, false));
  // Gives the task time to run into the shut relay with passings 6 to 10 still to be stored.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  relay.set_open(true);
  EXPECT_EQ(wait_for_count(10), 10u);

  token.cancel();
  task.join();
  EXPECT_EQ(result, std::nullopt);
  // Read after the task has ended, so a late second copy would be seen as well. A lost passing is
  // a gap in the list, a doubled one a repeated number.
  EXPECT_EQ(stored_numbers(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A batch of differing passings: every field absent in some, numbers given twice.
std::vector<p3::Passing> varied_batch(std::size_t n) {
  std::vector<p3::Passing> batch;
  for (std::size_t i = 0; i < n; ++i) {
    // With n = 300 the numbers run through 151 values, 100 to 250: i = 0 and i = 151 both get 100.
    // The number is set again on the next line because a full passing brings its own.
    p3::Passing p = i % 4 == 0 ? full_passing() : numbered(100 + i % (n / 2 + 1), i % 3 == 0);
    p.passing_number = 100 + i % (n / 2 + 1);
    // The quotation marks check that text is stored as it is, without escaping.
    if (i % 5 == 1) p.tran_code = "KX-\"" + std::to_string(i) + "\"";
    if (i % 7 == 2) p.empty_fields = std::vector<std::string>{"hits"};
    batch.push_back(std::move(p));
  }
  return batch;
}

// A document without its _id and insert time, which differ from insert to insert, after
// checking that they are there, first and last.
std::string body_bytes(const bson_t& doc) {
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init(&it, &doc) && bson_iter_next(&it) && std::string(bson_iter_key(&it)) == "_id");
  std::string last;
  while (bson_iter_next(&it)) last = bson_iter_key(&it);
  EXPECT_EQ(last, "inserted");
  bson_t body;
  bson_init(&body);
  // The target has to be initialised beforehand, and the null ends the list of names to leave out.
  bson_copy_to_excluding_noinit(&doc, &body, "_id", "inserted", nullptr);
  // BSON contains zero bytes, so the length is given explicitly. The bytes are copied before
  // `body` is destroyed.
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(&body)), body.len);
  bson_destroy(&body);
  return bytes;
}

TEST_F(MongoServer, BatchGivesTheDocumentsOfOneByOneInserts) {
  auto store = open(url_);
  ASSERT_TRUE(store);
  const auto batch = varied_batch(300);
  for (const auto& p : batch) ASSERT_EQ(store->insert(p), std::nullopt);
  std::vector<std::string> one_by_one;
  for (const auto& doc : documents()) one_by_one.push_back(body_bytes(*doc));
  // The batch has to start from an empty collection, or documents() would return both rounds.
  drop("norvoc", "passings");

  logs::Capture cap("debug");
  EXPECT_EQ(store->insert_many(batch), std::vector<db::InsertOutcome>(batch.size()));
  EXPECT_EQ(cap.find("Inserted ", "norvoc_mongo").size(), batch.size());
  const auto docs = documents();
  std::vector<std::string> batched;
  std::vector<std::string> ids;
  for (const auto& doc : docs) {
    batched.push_back(body_bytes(*doc));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "_id") && BSON_ITER_HOLDS_OID(&it));
    // An ObjectId is 24 hexadecimal digits, plus the closing zero.
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    ids.emplace_back(hex);
  }
  // Natural order is compared too, so the batch has to arrive in the order of the single inserts.
  EXPECT_EQ(batched, one_by_one);
  std::sort(ids.begin(), ids.end());
  // std::unique finds only neighbours, hence the sort. It returns the end when nothing was
  // repeated.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "an _id given twice";
  EXPECT_TRUE(store->insert_many({}).empty());
}

TEST_F(MongoServer, RefusedDocumentsOfABatchAndTheOthersStoredOnce) {
  make_numbers_unique();

  auto store = open(url_);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->insert(numbered(5, false)), std::nullopt);
  std::vector<p3::Passing> batch;
  for (std::uint64_t n = 1; n <= 10; ++n) batch.push_back(numbered(n, false));
  batch[7].passing_number = 9223372036854775808ULL;  // beyond BSON: refused before sending
  const auto outcomes = store->insert_many(batch);
  ASSERT_EQ(outcomes.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Index 4 holds number 5, which is stored already and meets the unique index; index 7 held 8
    // and now has a number that cannot be sent. The other eight must be stored, and with the
    // earlier 5 that makes the nine numbers expected below.
    if (i == 4 || i == 7) {
      EXPECT_EQ(outcomes[i].status, db::InsertStatus::refused) << i;
      EXPECT_EQ(outcomes[i].error.rfind("Err ", 0), 0u) << outcomes[i].error;
    } else {
      EXPECT_EQ(outcomes[i], db::InsertOutcome{}) << i;
    }
  }
  EXPECT_NE(outcomes[7].error.find("9223372036854775808"), std::string::npos) << outcomes[7].error;
  std::vector<std::uint64_t> numbers;
  for (const auto& doc : documents()) {
    auto p = db::mongo::passing_from_bson(*doc);
    ASSERT_TRUE(p && p->passing_number);
    numbers.push_back(*p->passing_number);
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 9, 10}));
}

TEST_F(MongoServer, BatchWhoseAnswerWasLostIsNotStoredTwice) {
  db::mongo::testing::TcpRelay relay(server_port(url_));
  auto store = open("mongodb://127.0.0.1:" + std::to_string(relay.port()) + "/", 4);
  ASSERT_TRUE(store);
  const auto batch = varied_batch(50);
  ASSERT_EQ(store->insert(numbered(1, false)), std::nullopt);

  // The server stores the batch, but the client never hears so.
  auto items = as_items(batch);
  relay.set_cut_answers(true);
  for (const auto& o : store->insert_items(items)) EXPECT_EQ(o.status, db::InsertStatus::unknown);
  relay.set_cut_answers(false);

  logs::Capture cap("debug");
  EXPECT_EQ(store_until_reached(*store, items), std::vector<db::InsertOutcome>(batch.size()));
  EXPECT_TRUE(cap.contains("stored by an earlier attempt", "norvoc_mongo"));
  // The one more is passing 1, inserted before the answers were cut.
  EXPECT_EQ(documents().size(), batch.size() + 1);
}

// A retry after a lost answer, mixed with passings never sent and one that meets the
// organiser's unique index: the stored ones count as stored, the real duplicate alone is
// refused, and the whole batch takes a constant number of requests (not one per document).
TEST_F(MongoServer, RetriedBatchIsClearedInAFewRequests) {
  make_numbers_unique();
  db::mongo::testing::TcpRelay relay(server_port(url_));
  auto store = open("mongodb://127.0.0.1:" + std::to_string(relay.port()) + "/", 4);
  ASSERT_TRUE(store);
  std::vector<p3::Passing> batch;
  for (std::uint64_t n = 1000; n < 1300; ++n) batch.push_back(numbered(n, false));
  auto items = as_items(batch);

  // The first 200 reach the server; their answer is lost.
  relay.set_cut_answers(true);
  // Sending a part of the span writes the marks into `items` itself, so the full batch below
  // retries these 200 with their old `_id`s and the other 100 for the first time.
  for (const auto& o : store->insert_items(std::span(items).first(200))) EXPECT_EQ(o.status, db::InsertStatus::unknown);
  relay.set_cut_answers(false);
  EXPECT_EQ(stored_numbers().size(), 200u);
  // Someone else stores passing 1250 meanwhile.
  auto other = db::mongo::passing_to_bson(numbered(1250, true));
  ASSERT_TRUE(other);
  insert_raw(**other);
  // Until the client has its server back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // check() returns an error text while the server is out of reach. Waiting here keeps the
  // reconnecting out of the request count below.
  while (store->check() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  logs::Capture cap("debug");
  const std::size_t before = relay.mongo_requests();
  // The retried 200 repeat both their `_id` and their number, so they must not be mistaken for
  // duplicates of the organiser's index. Of the other 100, 99 are new and 1250 meets the document
  // of someone else.
  const auto outcomes = store->insert_items(items);
  const std::size_t requests = relay.mongo_requests() - before;
  EXPECT_LE(requests, 3u) << "one insert, one find";
  ASSERT_EQ(outcomes.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Passing 1250 is at index 1250 - 1000 = 250. Its number is still in the final list, once,
    // from the document inserted directly.
    if (i == 250) {
      EXPECT_EQ(outcomes[i].status, db::InsertStatus::refused);
      EXPECT_EQ(outcomes[i].error.rfind("Err E11000", 0), 0u) << outcomes[i].error;
    } else {
      EXPECT_EQ(outcomes[i], db::InsertOutcome{}) << i;
    }
  }
  EXPECT_EQ(cap.find("stored by an earlier attempt", "norvoc_mongo").size(), 200u);
  std::vector<std::uint64_t> want;
  for (std::uint64_t n = 1000; n < 1300; ++n) want.push_back(n);
  EXPECT_EQ(stored_numbers(), want);
}

// A server that takes the request and never answers: the socket time-out (that of the
// other back ends, 10 s) ends the wait, not libmongoc's default of five minutes.
TEST_F(MongoServer, PausedOrGoneServerMakesTheBatchUnreachable) {
  db::mongo::testing::TcpRelay relay(server_port(url_));
  auto store = open("mongodb://127.0.0.1:" + std::to_string(relay.port()) + "/", 4);
  ASSERT_TRUE(store);
  const auto batch = varied_batch(20);
  // Opens a working connection and stores the first passing once. as_items then gives that passing
  // a new mark, so it is stored a second time on purpose: 20 + 1 = 21 documents at the end.
  ASSERT_EQ(store->insert_many(std::span(batch).first(1)), std::vector<db::InsertOutcome>(1));

  auto items = as_items(batch);
  relay.set_stalled(true);
  const auto outcomes = store->insert_items(items);
  relay.set_stalled(false);
  ASSERT_EQ(outcomes.size(), batch.size());
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, db::InsertStatus::unknown);  // sent: the server may store it yet
    EXPECT_EQ(o.error.rfind("Err ", 0), 0u) << o.error;
  }
  // A server that is gone: at once; the earlier request may still have been stored.
  relay.set_open(false);
  // The items carry the marks of the stalled attempt. Although this attempt fails at once, the
  // outcome stays `unknown`, not a definite failure.
  for (const auto& o : store->insert_items(items)) EXPECT_EQ(o.status, db::InsertStatus::unknown);
  relay.set_open(true);
  // Whether or not the paused request reached the server after all, each passing is
  // stored once.
  EXPECT_EQ(store_until_reached(*store, items), std::vector<db::InsertOutcome>(batch.size()));
  EXPECT_EQ(documents().size(), batch.size() + 1);
}

}  // namespace
