#include "db/mongo/mongo_store.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <limits>
#include <memory>

#include <mongoc/mongoc.h>

#include "db/mongo/bson_doc.hpp"
#include "db/mongo/bson_passing.hpp"
#include "db/mongo/mongo_log.hpp"
#include "logs/log.hpp"

namespace db::mongo {
namespace {

constexpr const char* kDatabase = "norvoc";
constexpr const char* kCollection = "passings";
constexpr const char* kAppName = "norvoc";

struct UriDeleter {
  void operator()(mongoc_uri_t* p) const noexcept { mongoc_uri_destroy(p); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* p) const noexcept { mongoc_client_destroy(p); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* p) const noexcept { mongoc_database_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* p) const noexcept { mongoc_collection_destroy(p); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const noexcept { mongoc_cursor_destroy(p); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// The text of a libmongoc error, passwords masked.
std::string error_text(const bson_error_t& error) { return mask_secrets(error.message); }

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class MongoStore final : public db::PassingStore {
 public:
  MongoStore(ClientPtr client, CollectionPtr collection)
      : client_(std::move(client)), collection_(std::move(collection)) {}

  std::optional<std::string> check() override {
    bson_error_t error;
    if (mongoc_collection_estimated_document_count(collection_.get(), nullptr, nullptr, nullptr,
                                                   &error) < 0) {
      return "connection error " + error_text(error);
    }
    return std::nullopt;
  }

  // A failed insert may still have reached the server (the connection dropped before the
  // answer came). Such a passing keeps its _id for the next attempt, so that the server
  // refuses a second copy as a duplicate key, which then counts as stored.
  std::optional<std::string> insert(const p3::Passing& passing) override {
    auto body = passing_to_bson(passing);
    if (!body) return "Err " + body.error();

    const auto [id, retried] = take_id(passing);
    BsonDoc doc = new_bson_doc();
    if (!bson_append_oid(doc.get(), "_id", 3, &id) || !bson_concat(doc.get(), body->get()) ||
        !bson_append_date_time(doc.get(), "inserted", -1, now_unix_ms())) {
      return "Err the passing is too large for a BSON document";
    }

    bson_error_t error;
    if (!mongoc_collection_insert_one(collection_.get(), doc.get(), nullptr, nullptr, &error)) {
      const bool already_stored = retried && error.code == MONGOC_ERROR_DUPLICATE_KEY;
      if (!already_stored) {
        // Not sent at all when no server could be selected: nothing to keep then.
        if (retried || error.domain != MONGOC_ERROR_SERVER_SELECTION) remember_id(passing, id);
        return "Err " + error_text(error);
      }
      log_inserted(id, "stored by an earlier attempt");
      return std::nullopt;
    }
    log_inserted(id, nullptr);
    return std::nullopt;
  }

  // The passing number of the newest stored passing that is no resend. Documents written
  // before `inserted` existed sort after those that have it, newest `_id` first.
  std::optional<std::uint64_t> last_passing_number() override {
    BsonDoc filter = new_bson_doc();
    BSON_APPEND_BOOL(filter.get(), "resend", false);
    BsonDoc opts = new_bson_doc();
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
    BSON_APPEND_INT32(&sort, "inserted", -1);
    BSON_APPEND_INT32(&sort, "_id", -1);
    bson_append_document_end(opts.get(), &sort);
    BSON_APPEND_INT64(opts.get(), "limit", 1);

    CursorPtr cursor(
        mongoc_collection_find_with_opts(collection_.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    bson_error_t error;
    if (!mongoc_cursor_next(cursor.get(), &doc)) {
      if (mongoc_cursor_error(cursor.get(), &error)) {
        logs::warn(kLogTarget, "Can't create Mongo cursor {}", error_text(error));
      }
      return std::nullopt;
    }
    auto passing = passing_from_bson(*doc);
    if (!passing) {
      logs::warn(kLogTarget, "Can't create Mongo cursor {}", passing.error());
      return std::nullopt;
    }
    return passing->passing_number;
  }

 private:
  struct Unconfirmed {
    p3::Passing passing;
    bson_oid_t id;
  };
  static constexpr std::size_t kMaxUnconfirmed = 1024;

  // The _id of an earlier failed attempt at an equal passing (taken, so that equal but
  // distinct passings each get their own), else a new one.
  std::pair<bson_oid_t, bool> take_id(const p3::Passing& passing) {
    const auto it = std::find_if(unconfirmed_.begin(), unconfirmed_.end(),
                                 [&](const Unconfirmed& u) { return u.passing == passing; });
    if (it != unconfirmed_.end()) {
      const bson_oid_t id = it->id;
      unconfirmed_.erase(it);
      return {id, true};
    }
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    return {id, false};
  }

  void remember_id(const p3::Passing& passing, const bson_oid_t& id) {
    if (unconfirmed_.size() >= kMaxUnconfirmed) unconfirmed_.pop_front();
    unconfirmed_.push_back({passing, id});
  }

  void log_inserted(const bson_oid_t& id, const char* note) {
    if (!logs::enabled(logs::Level::Debug, kLogTarget)) return;
    char hex[25];
    bson_oid_to_string(&id, hex);
    if (note) {
      logs::debug(kLogTarget, "Inserted {{ \"insertedId\" : {{ \"$oid\" : \"{}\" }} }} ({})", hex, note);
    } else {
      logs::debug(kLogTarget, "Inserted {{ \"insertedId\" : {{ \"$oid\" : \"{}\" }}, \"insertedCount\" : 1 }}", hex);
    }
  }

  // Declared first so that it goes last: the collection needs its client.
  ClientPtr client_;
  CollectionPtr collection_;
  // Failed inserts that may have reached the server, oldest first.
  std::deque<Unconfirmed> unconfirmed_;
};

}  // namespace

common::Result<db::StoreHandle> mongo_connect(const std::string& url, std::uint32_t timeout_ms,
                                              std::uint8_t pool_max) {
  init_mongoc_once();
  remember_url_password(url);

  if (url.find('\0') != std::string::npos) {
    return common::make_error("Error creating options the URL holds a NUL byte");
  }
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(url.c_str(), &error));
  if (!uri) return common::make_error("Error creating options " + error_text(error));

  const auto connect_ms = static_cast<std::int32_t>(
      std::min<std::uint32_t>(timeout_ms, std::numeric_limits<std::int32_t>::max()));
  if (!mongoc_uri_set_appname(uri.get(), kAppName) ||
      !mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, connect_ms)) {
    return common::make_error("Error creating options the application name or connect time-out was refused");
  }
  // libmongoc takes a pool size of 0 as "no limit"; a pool needs at least one connection.
  if (pool_max < 1) {
    return common::make_error("Error creating client maxPoolSize must be at least 1, got 0");
  }
  if (!mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, pool_max)) {
    return common::make_error("Error creating client maxPoolSize was refused");
  }

  ClientPtr client(mongoc_client_new_from_uri_with_error(uri.get(), &error));
  if (!client) return common::make_error("Error creating client " + error_text(error));
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);

  DatabasePtr database(mongoc_client_get_database(client.get(), kDatabase));
  logs::debug(kLogTarget, "Connected to Mongo `{}`", kDatabase);
  CollectionPtr collection(mongoc_client_get_collection(client.get(), kDatabase, kCollection));

  char** names = mongoc_database_get_collection_names_with_opts(database.get(), nullptr, &error);
  if (!names) return common::make_error("Can't connect to mongodb " + error_text(error));
  bson_strfreev(names);
  database.reset();

  return db::StoreHandle(std::make_shared<MongoStore>(std::move(client), std::move(collection)));
}

}  // namespace db::mongo
