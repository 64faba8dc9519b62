#include "db/mongo/mongo_store.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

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

using DocPointer = const bson_t*;

// The text of a libmongoc error, passwords masked.
std::string error_text(const bson_error_t& error) { return mask_secrets(error.message); }

// The read time-out of MySQL and Redis: the connect time-out, at least 10 s.
std::int32_t socket_timeout_ms(std::uint32_t timeout_ms) {
  return static_cast<std::int32_t>(
      std::clamp<std::uint32_t>(timeout_ms, 10000, std::numeric_limits<std::int32_t>::max()));
}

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

  std::optional<std::string> insert(const p3::Passing& passing) override {
    return insert_as_batch_of_one(*this, passing);
  }

  // One ordered insert_many. A document the server refuses (a write error) ends it there:
  // those before it are stored, it is refused, and the rest go in a further insert_many.
  // Without an answer, the unacknowledged documents are unreachable.
  //
  // A failed insert may still have reached the server (the connection dropped before the
  // answer came). Such a passing keeps its _id for the next attempt, so that the server
  // refuses a second copy as a duplicate key, which then counts as stored.
  std::vector<InsertOutcome> insert_many(std::span<const p3::Passing> passings) override {
    std::vector<InsertOutcome> outcomes(passings.size());
    std::vector<Pending> pending;
    pending.reserve(passings.size());
    for (std::size_t i = 0; i < passings.size(); ++i) {
      auto body = passing_to_bson(passings[i]);
      if (!body) {
        outcomes[i] = {InsertStatus::refused, "Err " + body.error()};
        continue;
      }
      Pending p{i, std::string(reinterpret_cast<const char*>(bson_get_data(body->get())), body->get()->len),
                {}, false, new_bson_doc()};
      std::tie(p.id, p.retried) = take_id(p.key);
      if (!bson_append_oid(p.doc.get(), "_id", 3, &p.id) || !bson_concat(p.doc.get(), body->get()) ||
          !bson_append_date_time(p.doc.get(), "inserted", -1, now_unix_ms())) {
        if (p.retried) remember_id(p.key, p.id);
        outcomes[i] = {InsertStatus::refused, "Err the passing is too large for a BSON document"};
        continue;
      }
      pending.push_back(std::move(p));
    }

    std::size_t next = 0;
    while (next < pending.size()) {
      // The documents' addresses as libmongoc takes them (bson_t's alignment attribute
      // rules out a std::vector of its pointers).
      const std::size_t count = pending.size() - next;
      const auto docs = std::make_unique_for_overwrite<DocPointer[]>(count);
      for (std::size_t j = 0; j < count; ++j) docs[j] = pending[next + j].doc.get();
      bson_t reply;
      bson_error_t error;
      const bool ok = mongoc_collection_insert_many(collection_.get(), docs.get(), count, nullptr,
                                                    &reply, &error);
      const InsertReply answer = read_insert_reply(reply);
      bson_destroy(&reply);
      if (ok) {
        for (std::size_t j = next; j < pending.size(); ++j) log_inserted(pending[j].id, nullptr);
        break;
      }
      if (answer.write_error_index) {
        const std::size_t refused = next + std::min<std::size_t>(*answer.write_error_index, count - 1);
        for (std::size_t j = next; j < refused; ++j) log_inserted(pending[j].id, nullptr);
        const Pending& p = pending[refused];
        if (p.retried && answer.write_error_code == MONGOC_ERROR_DUPLICATE_KEY) {
          log_inserted(p.id, "stored by an earlier attempt");
        } else {
          outcomes[p.index] = {InsertStatus::refused, "Err " + mask_secrets(answer.write_error_message.c_str())};
        }
        next = refused + 1;
        continue;
      }
      // No answer for the documents after those acknowledged.
      const std::size_t first = next + std::min<std::size_t>(answer.inserted, count);
      for (std::size_t j = next; j < first; ++j) log_inserted(pending[j].id, nullptr);
      const std::string text = "Err " + error_text(error);
      for (std::size_t j = first; j < pending.size(); ++j) {
        // Not sent at all when no server could be selected: nothing to keep then.
        if (pending[j].retried || error.domain != MONGOC_ERROR_SERVER_SELECTION) {
          remember_id(pending[j].key, pending[j].id);
        }
      }
      // This one and every later passing are unreachable, also one that could not be written.
      for (std::size_t i = pending[first].index; i < passings.size(); ++i) {
        outcomes[i] = {InsertStatus::unreachable, text};
      }
      break;
    }
    return outcomes;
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
  // A passing on its way: its place in the batch, its BSON body (which tells equal
  // passings apart from different ones), its _id and whether that _id was used before.
  struct Pending {
    std::size_t index;
    std::string key;
    bson_oid_t id;
    bool retried;
    BsonDoc doc;
  };
  // What a failed insert_many's reply says: how many were inserted and the first write error.
  struct InsertReply {
    std::int64_t inserted = 0;
    std::optional<std::int64_t> write_error_index;
    std::int64_t write_error_code = 0;
    std::string write_error_message;
  };

  static InsertReply read_insert_reply(const bson_t& reply) {
    InsertReply out;
    bson_iter_t it;
    if (bson_iter_init_find(&it, &reply, "insertedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
      out.inserted = std::max<std::int64_t>(0, bson_iter_as_int64(&it));
    }
    bson_iter_t errors;
    bson_iter_t first;
    if (bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &errors) && bson_iter_next(&errors) && BSON_ITER_HOLDS_DOCUMENT(&errors) &&
        bson_iter_recurse(&errors, &first)) {
      out.write_error_index = 0;
      while (bson_iter_next(&first)) {
        const std::string_view key = bson_iter_key(&first);
        if (key == "index" && BSON_ITER_HOLDS_NUMBER(&first)) {
          out.write_error_index = std::max<std::int64_t>(0, bson_iter_as_int64(&first));
        } else if (key == "code" && BSON_ITER_HOLDS_NUMBER(&first)) {
          out.write_error_code = bson_iter_as_int64(&first);
        } else if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&first)) {
          out.write_error_message = bson_iter_utf8(&first, nullptr);
        }
      }
    }
    return out;
  }

  // Passings whose insert failed without an answer, at most this many (oldest forgotten).
  static constexpr std::size_t kMaxUnconfirmed = 16384;

  // The _id of an earlier failed attempt at an equal passing (taken, so that equal but
  // distinct passings each get their own), else a new one.
  std::pair<bson_oid_t, bool> take_id(const std::string& key) {
    if (const auto it = unconfirmed_.find(key); it != unconfirmed_.end()) {
      const bson_oid_t id = it->second.front().second;
      it->second.pop_front();
      if (it->second.empty()) unconfirmed_.erase(it);
      --unconfirmed_count_;
      return {id, true};
    }
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    return {id, false};
  }

  void remember_id(const std::string& key, const bson_oid_t& id) {
    while ((unconfirmed_count_ >= kMaxUnconfirmed || unconfirmed_order_.size() >= 2 * kMaxUnconfirmed) &&
           !unconfirmed_order_.empty()) {
      // Forget the oldest; an entry whose _id was taken since is skipped.
      const auto [seq, oldest] = std::move(unconfirmed_order_.front());
      unconfirmed_order_.pop_front();
      const auto it = unconfirmed_.find(oldest);
      if (it == unconfirmed_.end() || it->second.front().first != seq) continue;
      it->second.pop_front();
      if (it->second.empty()) unconfirmed_.erase(it);
      --unconfirmed_count_;
    }
    const std::uint64_t seq = next_seq_++;
    unconfirmed_[key].emplace_back(seq, id);
    unconfirmed_order_.emplace_back(seq, key);
    ++unconfirmed_count_;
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
  // Failed inserts that may have reached the server: the _ids by passing (oldest first),
  // and the order in which they were remembered.
  std::unordered_map<std::string, std::deque<std::pair<std::uint64_t, bson_oid_t>>> unconfirmed_;
  std::deque<std::pair<std::uint64_t, std::string>> unconfirmed_order_;
  std::size_t unconfirmed_count_ = 0;
  std::uint64_t next_seq_ = 0;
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
  // No answer within the read time-out of the other back ends counts as a failure; the
  // URL may set its own.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS) &&
      !mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, socket_timeout_ms(timeout_ms))) {
    return common::make_error("Error creating options the socket time-out was refused");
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
