// Against the private Redis server of scripts/services/redis.sh.
#include "db/redis/redis_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/testing/os_errors.hpp"
#include "db/mongo/tests/test_sockets.hpp"
#include "db/redis/redis_client.hpp"
#include "db/store.hpp"
#include "db/tests/outcome_print.hpp"
#include "db/tests/retry_items.hpp"
#include "db/tests/server_env.hpp"
#include "db/url.hpp"
#include "logs/log.hpp"

namespace {

using db::redis::ContextPtr;
using db::redis::run_command;

class RedisStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    NORVOC_REQUIRE_ENV(url_, "NORVOC_TEST_REDIS_URL");
    auto config = db::redis::parse_redis_url(url_);
    ASSERT_TRUE(config) << config.error();
    config_ = *config;
    admin_ = open();
    ASSERT_TRUE(admin_);
    ASSERT_EQ(run_command(admin_.get(), {"DEL", "PASSING"}).error, "");
  }

  ContextPtr open() {
    auto ctx = db::redis::open_context(config_);
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? std::move(*ctx) : nullptr;
  }

  std::optional<std::string> hget(const std::string& field) {
    auto r = run_command(admin_.get(), {"HGET", "PASSING", field});
    if (!r.reply || r.reply->type != REDIS_REPLY_STRING) return std::nullopt;
    return std::string(r.reply->str, r.reply->len);
  }

  // Every field of the hash PASSING with its value.
  std::map<std::string, std::string> hash() {
    std::map<std::string, std::string> fields;
    auto r = run_command(admin_.get(), {"HGETALL", "PASSING"});
    EXPECT_EQ(r.error, "");
    if (!r.reply || r.reply->type != REDIS_REPLY_ARRAY) return fields;
    for (std::size_t i = 0; i + 1 < r.reply->elements; i += 2) {
      fields[std::string(r.reply->element[i]->str, r.reply->element[i]->len)] =
          std::string(r.reply->element[i + 1]->str, r.reply->element[i + 1]->len);
    }
    return fields;
  }

  // A connection subscribed to the channel PASSING.
  ContextPtr subscriber() {
    ContextPtr sub = open();
    EXPECT_TRUE(sub);
    if (sub) {
      EXPECT_EQ(run_command(sub.get(), {"SUBSCRIBE", "PASSING"}).error, "");
    }
    return sub;
  }

  // The messages the subscriber got since the last call: a marker published now ends them.
  std::vector<std::string> messages(redisContext* sub) {
    EXPECT_EQ(run_command(admin_.get(), {"PUBLISH", "PASSING", "end-of-test-messages"}).error, "");
    std::vector<std::string> out;
    for (;;) {
      void* raw = nullptr;
      if (redisGetReply(sub, &raw) != REDIS_OK) {
        ADD_FAILURE() << "subscriber: " << sub->errstr;
        return out;
      }
      db::redis::ReplyPtr message(static_cast<redisReply*>(raw));
      if (message->type != REDIS_REPLY_ARRAY || message->elements != 3) {
        ADD_FAILURE() << "not a message";
        return out;
      }
      std::string text(message->element[2]->str, message->element[2]->len);
      if (text == "end-of-test-messages") return out;
      out.push_back(std::move(text));
    }
  }

  db::StoreHandle connect(const std::string& url) {
    auto store = db::connect_store(url, 2000, 2);
    EXPECT_TRUE(store) << store.error();
    return store ? *store : nullptr;
  }

  db::StoreHandle connect() {
    auto store = db::connect_store(url_, 2000, 2);
    EXPECT_TRUE(store) << store.error();
    return store ? *store : nullptr;
  }

  static p3::Passing passing(std::optional<std::uint64_t> n) {
    p3::Passing p;
    p.decoder_id = "0A87E5";
    p.passing_number = n;
    p.transponder = 4711;
    p.rtc_time = "2024-05-01T12:34:56.789";
    p.tran_code = "AB-\"12\" \r\nDEL PASSING";
    p.strength = 117.5;
    return p;
  }

  std::string url_;
  db::redis::RedisConfig config_;
  ContextPtr admin_;
};

TEST_F(RedisStoreTest, StoresTheExactJsonAndPublishesTheNumber) {
  auto store = connect();
  ASSERT_TRUE(store);
  ContextPtr sub = subscriber();
  ASSERT_TRUE(sub);

  logs::Capture cap("debug");
  const auto p = passing(17);
  ASSERT_EQ(store->insert(p), std::nullopt);
  EXPECT_EQ(hget("17"), p3::passing_to_json_text(p));
  EXPECT_TRUE(cap.contains("Redis insert/publish: (1, 1)", "norvoc_redis"));

  void* raw = nullptr;
  ASSERT_EQ(redisGetReply(sub.get(), &raw), REDIS_OK) << sub->errstr;
  db::redis::ReplyPtr message(static_cast<redisReply*>(raw));
  ASSERT_EQ(message->type, REDIS_REPLY_ARRAY);
  ASSERT_EQ(message->elements, 3u);
  EXPECT_EQ(std::string(message->element[0]->str), "message");
  EXPECT_EQ(std::string(message->element[1]->str), "PASSING");
  EXPECT_EQ(std::string(message->element[2]->str), "17");

  // Stored again: the field is replaced (HSET answers 0) and that is no failure.
  cap.clear();
  ASSERT_EQ(store->insert(p), std::nullopt);
  EXPECT_TRUE(cap.contains("Redis insert/publish: (0, 1)", "norvoc_redis"));
  EXPECT_EQ(store->last_passing_number(), std::nullopt);
}

TEST_F(RedisStoreTest, RefusedCommandsGiveTheirTexts) {
  auto store = connect();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->check(), std::nullopt);
  EXPECT_EQ(store->insert(passing(std::nullopt)), "Can't save PASSING to Redis HSET");
  ASSERT_EQ(run_command(admin_.get(), {"SET", "PASSING", "a string"}).error, "");
  EXPECT_EQ(store->insert(passing(1)), "Can't save PASSING to Redis HSET");
  // The connection is still good after refused commands.
  ASSERT_EQ(run_command(admin_.get(), {"DEL", "PASSING"}).error, "");
  EXPECT_EQ(store->insert(passing(2)), std::nullopt);
}

TEST_F(RedisStoreTest, StartUpQueryOpensAndChecksButFindsNothing) {
  auto n = db::db_last_passing_number(url_, 2000, 2);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, std::nullopt);
}

TEST_F(RedisStoreTest, WrongPasswordFailsWithoutShowingIt) {
  const std::string wrong = "WrongPass-7781";
  std::string bad_url = url_;
  bad_url.replace(bad_url.find(*config_.password), config_.password->size(), wrong);
  logs::Capture cap("debug");
  auto store = db::connect_store(bad_url, 2000, 2);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().rfind("Can't create Redis pool redis://:****@", 0), 0u) << store.error();
  EXPECT_EQ(store.error().find(wrong), std::string::npos) << store.error();
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(wrong), std::string::npos) << r.message;
}

TEST_F(RedisStoreTest, ServerRestartBetweenInserts) {
#ifdef _WIN32
  GTEST_SKIP() << "the server's restart command is a Linux program, which a Windows program can't wait for";
#endif
  std::string restart;
  NORVOC_REQUIRE_ENV(restart, "NORVOC_TEST_REDIS_RESTART");
  auto store = connect();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->insert(passing(1)), std::nullopt);
  ASSERT_EQ(std::system(restart.c_str()), 0);
  EXPECT_EQ(store->insert(passing(2)), std::nullopt);
  EXPECT_EQ(store->insert(passing(3)), std::nullopt);
  admin_ = open();  // the old one died with the server, which keeps nothing on disk
  ASSERT_TRUE(admin_);
  EXPECT_EQ(hget("3"), p3::passing_to_json_text(passing(3)));
}

// Numbered from 5000 (the eighth, when there is one, repeats 5003); one passing without a
// number (the server refuses its HSET, and it is not published).
std::vector<p3::Passing> batch_with_unnumbered(std::size_t n, std::size_t unnumbered_at) {
  std::vector<p3::Passing> batch;
  for (std::size_t i = 0; i < n; ++i) {
    p3::Passing p;
    p.decoder_id = "0A87E5";
    p.passing_number = 5000 + i;
    p.transponder = static_cast<std::uint32_t>(i % 40);
    p.tran_code = "KX \"" + std::to_string(i) + "\"\r\n";
    if (i % 3 == 0) p.resend = false;
    batch.push_back(std::move(p));
  }
  if (n > 7) batch[7].passing_number = 5003;
  batch[unnumbered_at].passing_number.reset();
  return batch;
}

TEST_F(RedisStoreTest, BatchGivesTheKeysAndMessagesOfOneByOneInserts) {
  auto store = connect();
  ASSERT_TRUE(store);
  ContextPtr sub = subscriber();
  ASSERT_TRUE(sub);
  const auto batch = batch_with_unnumbered(2300, 1500);  // pipelines of 1000, 1000 and 300

  std::vector<db::InsertOutcome> want;
  for (const auto& p : batch) {
    auto failed = store->insert(p);
    want.push_back(failed ? db::InsertOutcome{db::InsertStatus::refused, *failed} : db::InsertOutcome{});
  }
  EXPECT_EQ(want[1500], (db::InsertOutcome{db::InsertStatus::refused, "Can't save PASSING to Redis HSET"}));
  const auto one_by_one_hash = hash();
  const auto one_by_one_messages = messages(sub.get());
  ASSERT_EQ(one_by_one_messages.size(), batch.size() - 1);
  ASSERT_EQ(run_command(admin_.get(), {"DEL", "PASSING"}).error, "");

  logs::Capture cap("debug");
  EXPECT_EQ(store->insert_many(batch), want);
  EXPECT_EQ(cap.find("Redis insert/publish: (1, 1)", "norvoc_redis").size(), batch.size() - 2);
  EXPECT_EQ(cap.find("Redis insert/publish: (0, 1)", "norvoc_redis").size(), 1u);  // the number given twice
  EXPECT_EQ(hash(), one_by_one_hash);
  EXPECT_EQ(messages(sub.get()), one_by_one_messages);
  EXPECT_TRUE(store->insert_many({}).empty());
}

TEST_F(RedisStoreTest, KeyOfTheWrongTypeRefusesTheBatchAndPublishesNothing) {
  auto store = connect();
  ASSERT_TRUE(store);
  ContextPtr sub = subscriber();
  ASSERT_TRUE(sub);
  ASSERT_EQ(run_command(admin_.get(), {"SET", "PASSING", "a string"}).error, "");
  const auto batch = batch_with_unnumbered(4, 2);
  const auto outcomes = store->insert_many(batch);
  EXPECT_EQ(outcomes, std::vector<db::InsertOutcome>(
                          4, db::InsertOutcome{db::InsertStatus::refused, "Can't save PASSING to Redis HSET"}));
  EXPECT_TRUE(messages(sub.get()).empty());

  // The connection is still in step after a refused pipeline.
  ASSERT_EQ(run_command(admin_.get(), {"DEL", "PASSING"}).error, "");
  const auto stored = store->insert_many(std::span(batch).first(2));
  EXPECT_EQ(stored, std::vector<db::InsertOutcome>(2));
  EXPECT_EQ(messages(sub.get()), (std::vector<std::string>{"5000", "5001"}));
}

using db_test::as_items;
using db_test::store_until_reached;

// Whatever reached the server before its answers were lost, the retries store each passing
// and publish its number exactly once.
TEST_F(RedisStoreTest, UnreachableServerAndLostAnswers) {
  db::mongo::testing::TcpRelay relay(config_.port);
  std::string url = url_;
  const std::string port = ":" + std::to_string(config_.port) + "/";
  url.replace(url.find(port), port.size(), ":" + std::to_string(relay.port()) + "/");
  auto store = connect(url);
  ASSERT_TRUE(store);
  ContextPtr sub = subscriber();
  ASSERT_TRUE(sub);
  auto batch = batch_with_unnumbered(6, 5);
  batch.pop_back();  // numbers 5000..5004
  std::vector<std::string> want;
  for (const auto& p : batch) want.push_back(std::to_string(*p.passing_number));

  // The relay is shut while the idle connection may still carry the commands to the server.
  auto items = as_items(batch);
  relay.set_open(false);
  for (const auto& o : store->insert_items(items)) {
    // The idle connection may have taken the commands before its loss showed: not stored,
    // or stored, but the store can't know which.
    EXPECT_TRUE(o.status == db::InsertStatus::unreachable || o.status == db::InsertStatus::unknown);
    EXPECT_FALSE(o.error.empty());
    EXPECT_EQ(o.error.find(*config_.password), std::string::npos) << o.error;
  }
  relay.set_open(true);
  EXPECT_EQ(store_until_reached(*store, items), std::vector<db::InsertOutcome>(batch.size()));
  auto heard = messages(sub.get());
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, want);

  // The commands reach the server, their answers don't (nor does the answer to a fresh
  // connection's AUTH).
  ASSERT_EQ(run_command(admin_.get(), {"DEL", "PASSING"}).error, "");
  items = as_items(batch);
  relay.set_cut_answers(true);
  for (const auto& o : store->insert_items(items)) {
    EXPECT_TRUE(o.status == db::InsertStatus::unknown || o.status == db::InsertStatus::unreachable) << o.error;
  }
  relay.set_cut_answers(false);
  EXPECT_EQ(hash().size(), 5u);
  EXPECT_EQ(store_until_reached(*store, items), std::vector<db::InsertOutcome>(batch.size()));
  heard = messages(sub.get());
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, want);
  EXPECT_EQ(hash().size(), 5u);

  // A passing offered anew (no mark) with a number stored already replaces the field and is
  // published again, as one stored for the first time.
  EXPECT_EQ(store->insert(batch[0]), std::nullopt);
  EXPECT_EQ(messages(sub.get()), std::vector<std::string>{"5000"});
}

// A server that lost the store script (SCRIPT FLUSH, or a restart that kept its data) is
// given its text again: the passings are stored and published once.
TEST_F(RedisStoreTest, ServerThatLostTheScriptGetsItAgain) {
  auto store = connect();
  ASSERT_TRUE(store);
  ContextPtr sub = subscriber();
  ASSERT_TRUE(sub);
  ASSERT_EQ(run_command(admin_.get(), {"SCRIPT", "FLUSH"}).error, "");
  const auto batch = batch_with_unnumbered(3, 2);
  EXPECT_EQ(store->insert_many(std::span(batch).first(2)), std::vector<db::InsertOutcome>(2));
  EXPECT_EQ(messages(sub.get()), (std::vector<std::string>{"5000", "5001"}));
  EXPECT_EQ(hget("5001"), p3::passing_to_json_text(batch[1]));
}

// An account that may not run scripts: HSET and PUBLISH apart, and one warning at connect.
TEST_F(RedisStoreTest, AccountWithoutScriptsStillStoresAndPublishes) {
  ASSERT_EQ(run_command(admin_.get(), {"ACL", "SETUSER", "noscripts", "reset", "on", ">Np-4471", "~*", "&*", "+@all",
                                       "-@scripting"})
                .error,
            "");
  std::string url = url_;
  url.replace(url.find("://") + 3, url.find('@') - url.find("://") - 3, "noscripts:Np-4471");
  logs::Capture cap("debug");
  auto store = connect(url);
  ASSERT_TRUE(store);
  EXPECT_EQ(cap.find("Redis refuses scripts", "norvoc_redis").size(), 1u);
  ContextPtr sub = subscriber();
  ASSERT_TRUE(sub);
  const auto batch = batch_with_unnumbered(3, 2);
  EXPECT_EQ(store->insert_many(batch),
            (std::vector<db::InsertOutcome>{{}, {}, {db::InsertStatus::refused, "Can't save PASSING to Redis HSET"}}));
  EXPECT_EQ(messages(sub.get()), (std::vector<std::string>{"5000", "5001"}));
  EXPECT_EQ(run_command(admin_.get(), {"ACL", "DELUSER", "noscripts"}).error, "");
}

// Needs no server: a port nobody listens on. The refusal is named in words (hiredis alone
// says "Unknown error" on Windows, whose C runtime has no words for the socket errors).
TEST(RedisConnect, RefusedConnectionIsNamedInWords) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  db::redis::RedisConfig config;
  config.host = "127.0.0.1";
  config.port = probe.local_endpoint().port();
  probe.close();
  const auto ctx = db::redis::open_context(config);
  ASSERT_FALSE(ctx);
  const auto& refused = norvoc_testing::kConnectionRefused;
#ifdef _WIN32
  EXPECT_TRUE(ctx.error() == refused.windows_text || ctx.error() == refused.wine_text) << ctx.error();
#else
  EXPECT_EQ(ctx.error(), refused.posix_text);
#endif
}

}  // namespace
