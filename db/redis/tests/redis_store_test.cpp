// Against the private Redis server of scripts/services/redis.sh.
#include "db/redis/redis_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/redis/redis_client.hpp"
#include "db/store.hpp"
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
  ContextPtr sub = open();
  ASSERT_TRUE(sub);
  auto subscribed = run_command(sub.get(), {"SUBSCRIBE", "PASSING"});
  ASSERT_EQ(subscribed.error, "");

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

}  // namespace
