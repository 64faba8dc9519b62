// Prints the passing numbers a store holds, one per line (a passing without a number as
// "none"), for the end-to-end scripts: db_numbers URL
//   mysql://...   the column passing_number of the table passings, after waiting for every
//                 transaction that holds a row of norvoc_chunks (one whose answer was lost
//                 may still be committing)
//   redis://...   the fields of the hash PASSING
//   mongodb://... the passing_number of every document of norvoc.passings
// Exit code 1 with the reason on standard error when the store can't be read.
#include <cstdio>
#include <string>

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "db/mongo/mongo_log.hpp"
#include "db/mysql/mysql_client.hpp"
#include "db/mysql/mysql_config.hpp"
#include "db/redis/redis_client.hpp"
#include "db/redis/redis_config.hpp"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "db_numbers: %s\n", why.c_str());
  return 1;
}

int mysql_numbers(const std::string& url) {
  auto config = db::mysql::parse_mysql_url(url);
  if (!config) return fail(config.error());
  config->io_timeout_s = 60;
  auto conn = db::mysql::open_connection(*config);
  if (!conn) return fail(conn.error());
  MYSQL* m = (*conn)->mysql.get();
  mysql_query(m, "START TRANSACTION");
  if (mysql_query(m, "SELECT COUNT(*) FROM norvoc_chunks LOCK IN SHARE MODE") == 0) {
    if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
  }
  if (mysql_query(m, "SELECT passing_number FROM passings") != 0) return fail(mysql_error(m));
  MYSQL_RES* res = mysql_use_result(m);
  if (!res) return fail(mysql_error(m));
  while (MYSQL_ROW row = mysql_fetch_row(res)) std::printf("%s\n", row[0] ? row[0] : "none");
  mysql_free_result(res);
  mysql_query(m, "COMMIT");
  return 0;
}

int redis_numbers(const std::string& url) {
  auto config = db::redis::parse_redis_url(url);
  if (!config) return fail(config.error());
  auto ctx = db::redis::open_context(*config);
  if (!ctx) return fail(ctx.error());
  auto keys = db::redis::run_command(ctx->get(), {"HKEYS", "PASSING"}, config->password);
  if (!keys.error.empty() || !keys.reply || keys.reply->type != REDIS_REPLY_ARRAY) return fail(keys.error);
  for (std::size_t i = 0; i < keys.reply->elements; ++i) {
    std::printf("%.*s\n", static_cast<int>(keys.reply->element[i]->len), keys.reply->element[i]->str);
  }
  return 0;
}

int mongo_numbers(const std::string& url) {
  db::mongo::init_mongoc_once();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(url.c_str(), &error);
  if (!uri) return fail(error.message);
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  mongoc_uri_destroy(uri);
  if (!client) return fail("can't make a client");
  mongoc_collection_t* c = mongoc_client_get_collection(client, "norvoc", "passings");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "passing_number") && BSON_ITER_HOLDS_NUMBER(&it)) {
      std::printf("%lld\n", static_cast<long long>(bson_iter_as_int64(&it)));
    } else {
      std::printf("none\n");
    }
  }
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(c);
  mongoc_client_destroy(client);
  return failed ? fail(error.message) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: db_numbers URL");
  const std::string url = argv[1];
  if (url.rfind("mysql://", 0) == 0) return mysql_numbers(url);
  if (url.rfind("redis://", 0) == 0) return redis_numbers(url);
  if (url.rfind("mongodb://", 0) == 0) return mongo_numbers(url);
  return fail("not a store URL");
}
