#include "db/url.hpp"

#include <gtest/gtest.h>

#include "db/mysql/mysql_config.hpp"
#include "db/redis/redis_config.hpp"
#include "db/utf8.hpp"

namespace {

TEST(DbUrl, TakesEveryPartApartAndDecodes) {
  auto u = db::parse_db_url("mysql://us%40er:p%3Aw@rd@db.example:3307/race%20db?compress=true&x=%26");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "mysql");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:w@rd");
  EXPECT_EQ(u->host, "db.example");
  EXPECT_EQ(u->port, 3307);
  EXPECT_EQ(u->path, "race db");
  EXPECT_EQ(u->query_value("compress"), "true");
  EXPECT_EQ(u->query_value("x"), "&");
  EXPECT_EQ(u->query_value("missing"), std::nullopt);
}

TEST(DbUrl, MinimalAndIpv6Forms) {
  auto plain = db::parse_db_url("redis://localhost");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "localhost");
  EXPECT_FALSE(plain->user);
  EXPECT_FALSE(plain->password);
  EXPECT_FALSE(plain->port);
  EXPECT_EQ(plain->path, "");

  auto v6 = db::parse_db_url("redis://:pw@[::1]:6380/2");
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 6380);
  EXPECT_EQ(v6->user, "");
  EXPECT_EQ(v6->password, "pw");
  EXPECT_EQ(v6->path, "2");
}

struct BadUrl {
  const char* name;
  const char* url;
};

class BadUrls : public testing::TestWithParam<BadUrl> {};

TEST_P(BadUrls, AreRefusedWithoutEchoingThePassword) {
  auto u = db::parse_db_url(GetParam().url);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().find("s3cret"), std::string::npos) << u.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadUrls,
    testing::Values(BadUrl{"no_scheme", "redis"}, BadUrl{"empty", ""},
                    BadUrl{"port_not_number", "mysql://u:s3cret@h:abc/db"},
                    BadUrl{"port_too_big", "mysql://u:s3cret@h:65536/db"},
                    BadUrl{"port_zero", "mysql://u:s3cret@h:0/db"},
                    BadUrl{"empty_port", "mysql://u:s3cret@h:/db"},
                    BadUrl{"broken_escape", "mysql://u:s3cret%4@h/db"},
                    BadUrl{"unclosed_ipv6", "redis://:s3cret@[::1/0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DbUrl, ScrubSecretReplacesEveryOccurrence) {
  EXPECT_EQ(db::scrub_secret("bad pw hunter2 and hunter2", "hunter2"), "bad pw **** and ****");
  EXPECT_EQ(db::scrub_secret("nothing", ""), "nothing");
}

TEST(MySqlUrl, ReadsSettings) {
  auto c = db::mysql::parse_mysql_url("mysql://timer:p%40ss@127.0.0.1/race?compress=true");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 3306);
  EXPECT_EQ(c->user, "timer");
  EXPECT_EQ(c->password, "p@ss");
  EXPECT_EQ(c->database, "race");
  EXPECT_TRUE(c->compress);
  EXPECT_FALSE(db::mysql::parse_mysql_url("mysql://h/db")->compress);
  EXPECT_FALSE(db::mysql::parse_mysql_url("mysql://h/db?compress=maybe"));
  EXPECT_FALSE(db::mysql::parse_mysql_url("mysql:///db"));
  EXPECT_FALSE(db::mysql::parse_mysql_url("mysql://h/db/extra"));
}

TEST(RedisUrl, ReadsSettings) {
  auto c = db::redis::parse_redis_url("redis://:pw@10.0.0.2:6390/3");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->host, "10.0.0.2");
  EXPECT_EQ(c->port, 6390);
  EXPECT_EQ(c->password, "pw");
  EXPECT_FALSE(c->user);
  EXPECT_EQ(c->database, 3u);

  auto acl = db::redis::parse_redis_url("redis://timer:pw@h");
  ASSERT_TRUE(acl);
  EXPECT_EQ(acl->user, "timer");
  EXPECT_EQ(acl->port, 6379);
  EXPECT_EQ(acl->database, 0u);

  EXPECT_FALSE(db::redis::parse_redis_url("rediss://h"));
  EXPECT_FALSE(db::redis::parse_redis_url("redis+unix:///tmp/s"));
  EXPECT_FALSE(db::redis::parse_redis_url("redis://h/x"));
}

TEST(Utf8, KeepsValidTextAndReplacesBrokenBytes) {
  EXPECT_EQ(db::valid_utf8("AB-12 \xC3\xA9 \xF0\x9F\x8F\x81"), "AB-12 \xC3\xA9 \xF0\x9F\x8F\x81");
  EXPECT_EQ(db::valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(db::valid_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(db::valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
