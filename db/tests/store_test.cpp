#include "db/store.hpp"

#include <gtest/gtest.h>

#include "db/redis/redis_store.hpp"
#include "logs/log.hpp"

namespace {

struct Refused {
  const char* name;
  const char* url;
  const char* error;
};

class Selection : public testing::TestWithParam<Refused> {};

TEST_P(Selection, RefusesWithTheExactText) {
  auto store = db::connect_store(GetParam().url, 1000, 4);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    testing::Values(
        Refused{"empty", "", "Invalid DB connection url "},
        Refused{"postgres", "postgresql://u:pw@h/db", "Invalid DB connection url postgresql://u:****@h/db"},
        Refused{"mongodb_srv", "mongodb+srv://h/db", "Invalid DB connection url mongodb+srv://h/db"},
        Refused{"mongodb_one_slash", "mongodb:/h/db", "Invalid DB connection url mongodb:/h/db"},
        Refused{"capital_mysql", "MYSQL://u:pw@h/db", "Invalid DB connection url MYSQL://u:****@h/db"},
        Refused{"capital_redis", "Redis://h", "Invalid DB connection url Redis://h"},
        Refused{"mysql_too_short", "mysql:/", "Invalid DB connection url mysql:/"},
        Refused{"redis_alone", "redis", "Can't connect to Redis redis, error: invalid Redis URL: not a URL: no scheme"},
        Refused{"rediss", "rediss://:pw@h:6379",
                "Can't connect to Redis rediss://:****@h:6379, error: TLS connections (rediss) are not supported"},
        Refused{"redis_pool_zero_size_later", "redis+unix:///tmp/x",
                "Can't connect to Redis redis+unix:///tmp/x, error: unsupported Redis URL scheme redis+unix"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Selection, ZeroPoolSizeIsRefusedWithoutEndingTheProgram) {
  auto mysql = db::connect_store("mysql://u:pw@127.0.0.1:1/db", 1000, 0);
  ASSERT_FALSE(mysql);
  EXPECT_EQ(mysql.error().rfind("Can't connect to MySql ", 0), 0u) << mysql.error();
  auto redis = db::connect_store("redis://:pw@127.0.0.1:1", 1000, 0);
  ASSERT_FALSE(redis);
  EXPECT_EQ(redis.error().rfind("Can't create Redis pool redis://:****@127.0.0.1:1, error: ", 0), 0u)
      << redis.error();
  auto redis_timeout = db::connect_store("redis://:pw@127.0.0.1:1", 0, 1);
  ASSERT_FALSE(redis_timeout);
}

TEST(Selection, UnreachableServersFailWithTheBackEndsTextAndNoPassword) {
  // Port 1 on loopback: nothing listens there.
  auto mysql = db::connect_store("mysql://u:topsecret@127.0.0.1:1/db", 1000, 2);
  ASSERT_FALSE(mysql);
  EXPECT_EQ(mysql.error().rfind("Can't connect to MySql ", 0), 0u) << mysql.error();
  EXPECT_EQ(mysql.error().find("topsecret"), std::string::npos);

  logs::Capture cap("debug");
  auto redis = db::connect_store("redis://:topsecret@127.0.0.1:1/0", 1000, 2);
  ASSERT_FALSE(redis);
  EXPECT_EQ(redis.error().rfind("Can't create Redis pool redis://:****@127.0.0.1:1/0, error: ", 0), 0u)
      << redis.error();
  EXPECT_EQ(redis.error().find("topsecret"), std::string::npos);
  EXPECT_TRUE(cap.contains("Connecting to Redis redis://:****@127.0.0.1:1/0", "norvoc_redis"));
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("topsecret"), std::string::npos);
}

TEST(Selection, MongoUrlsGoToTheMongoBackEnd) {
  auto store = db::connect_store("mongodb://u:pw@127.0.0.1:1/x", 200, 1);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().find("pw@"), std::string::npos);
}

TEST(StartUpQuery, WithoutUrlOpensNothing) {
  auto n = db::db_last_passing_number(std::nullopt, 1000, 4);
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
}

TEST(StartUpQuery, HandsOnTheConnectError) {
  auto n = db::db_last_passing_number(std::string("postgres://u:pw@h/db"), 1000, 4);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Invalid DB connection url postgres://u:****@h/db");
}

TEST(RedisCommands, AreArgumentVectors) {
  using V = std::vector<std::string>;
  EXPECT_EQ(db::redis::redis_hset_command("PASSING", 17, "{\"a\":1}"), (V{"HSET", "PASSING", "17", "{\"a\":1}"}));
  EXPECT_EQ(db::redis::redis_hset_command("PASSING", std::nullopt, "{}"), (V{"HSET", "PASSING", "{}"}));
  EXPECT_EQ(db::redis::redis_publish_command("PASSING", 17), (V{"PUBLISH", "PASSING", "17"}));
  EXPECT_EQ(db::redis::redis_publish_command("PASSING", std::nullopt), (V{"PUBLISH", "PASSING"}));
}

}  // namespace
