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
#include "db/mongo/write_errors.hpp"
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

  std::vector<InsertOutcome> insert_many(std::span<const p3::Passing> passings) override {
    return insert_many_as_items(*this, passings);
  }

  // One unordered insert_many: the server tries every document, and its answer names each
  // one it refused (index, code, message). Unordered, a retry full of documents stored by
  // an attempt whose answer was lost costs one request, not one per document; the order in
  // which the server writes a batch carries no meaning (the newest passing is found by
  // `inserted` and `_id`, both given here in the batch's order).
  //
  // Each item gets its document's _id once, before its first attempt, and keeps it in its
  // mark; a retry sends the same _id. A duplicate key on _id therefore means "stored by an
  // earlier attempt", while one on another unique index of the organiser's is a refusal.
  // Where the answer does not name the index (FerretDB names none), or names another index
  // for a passing sent before, one find of those _ids tells: a document found with its _id
  // is stored.
  //
  // Without a whole answer, the unacknowledged documents are `unknown` when the request
  // went out (the server may still store them), else `unreachable`.
  std::vector<InsertOutcome> insert_items(std::span<StoreItem> items) override {
    std::vector<InsertOutcome> outcomes(items.size());
    std::vector<Pending> pending;
    pending.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto body = passing_to_bson(items[i].passing);
      if (!body) {
        outcomes[i] = {InsertStatus::refused, "Err " + body.error()};
        continue;
      }
      Pending p{i, {}, was_sent(items[i].mark), new_bson_doc()};
      if (!read_mark(items[i].mark, p.id)) {
        bson_oid_init(&p.id, nullptr);
        p.sent_before = false;
        items[i].mark = mark_of(p.id, false);
      }
      if (!bson_append_oid(p.doc.get(), "_id", 3, &p.id) || !bson_concat(p.doc.get(), body->get()) ||
          !bson_append_date_time(p.doc.get(), "inserted", -1, now_unix_ms())) {
        outcomes[i] = {InsertStatus::refused, "Err the passing is too large for a BSON document"};
        continue;
      }
      pending.push_back(std::move(p));
    }
    if (pending.empty()) return outcomes;

    // The documents' addresses as libmongoc takes them (bson_t's alignment attribute rules
    // out a std::vector of its pointers).
    const auto docs = std::make_unique_for_overwrite<DocPointer[]>(pending.size());
    for (std::size_t j = 0; j < pending.size(); ++j) docs[j] = pending[j].doc.get();
    BsonDoc opts = new_bson_doc();
    BSON_APPEND_BOOL(opts.get(), "ordered", false);
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_collection_insert_many(collection_.get(), docs.get(), pending.size(), opts.get(),
                                                  &reply, &error);
    const InsertReply answer = read_insert_reply(reply, pending.size());
    bson_destroy(&reply);
    if (ok) {
      for (const Pending& p : pending) log_inserted(p.id, nullptr);
      return outcomes;
    }

    // What the answer says of each document: its write error, if any.
    std::vector<const WriteError*> refusal(pending.size(), nullptr);
    for (const WriteError& e : answer.errors) refusal[e.index] = &e;
    // A whole answer: the server refused some documents and stored all others. Else the
    // connection failed; with no document refused, those acknowledged lead the batch.
    const bool whole = error.domain == MONGOC_ERROR_SERVER && !answer.errors.empty();
    const std::size_t acknowledged =
        whole ? pending.size() : answer.errors.empty() ? std::min<std::size_t>(answer.inserted, pending.size()) : 0;
    const std::string lost_text = "Err " + error_text(error);
    // Not sent at all when no server could be selected.
    const bool sent = error.domain != MONGOC_ERROR_SERVER_SELECTION;
    std::vector<std::size_t> to_find;  // duplicate keys that a find of the _id settles
    std::optional<std::size_t> first_lost;
    for (std::size_t j = 0; j < pending.size(); ++j) {
      const Pending& p = pending[j];
      const WriteError* e = refusal[j];
      if (!e) {
        if (j < acknowledged) {
          log_inserted(p.id, nullptr);
        } else {
          if (!first_lost) first_lost = j;
          lose(items[p.index], outcomes[p.index], p, sent, lost_text);
        }
      } else if (e->duplicate == DuplicateOn::id) {
        log_inserted(p.id, "stored by an earlier attempt");
      } else if (e->duplicate == DuplicateOn::unnamed_index ||
                 (e->duplicate == DuplicateOn::other_index && p.sent_before)) {
        // A copy stored by an earlier attempt may meet the other index first.
        to_find.push_back(j);
      } else {
        outcomes[p.index] = {InsertStatus::refused, "Err " + mask_secrets(e->message.c_str())};
      }
    }
    if (!to_find.empty()) settle_duplicates(items, outcomes, pending, refusal, to_find);
    // Passings after the first unanswered one that could not be written are not tried.
    if (first_lost) {
      std::vector<bool> written(items.size(), false);
      for (const Pending& p : pending) written[p.index] = true;
      for (std::size_t i = pending[*first_lost].index; i < items.size(); ++i) {
        if (!written[i]) outcomes[i] = {InsertStatus::unreachable, lost_text};
      }
    }
    return outcomes;
  }

  // The passing number of the newest stored passing that is no resend. Documents written
  // before `inserted` existed sort after those that have it, newest `_id` first.
  // socketTimeoutMS of the URL, or the one mongo_connect set; 0 (none) counts as the driver's default.
  std::chrono::milliseconds read_timeout() const override {
    const auto ms = mongoc_uri_get_option_as_int32(mongoc_client_get_uri(client_.get()), MONGOC_URI_SOCKETTIMEOUTMS, 0);
    return std::chrono::milliseconds(ms > 0 ? ms : MONGOC_DEFAULT_SOCKETTIMEOUTMS);
  }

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
  // A passing on its way: its place in the batch, its _id, whether an earlier attempt
  // was sent without an answer, and its document.
  struct Pending {
    std::size_t index;
    bson_oid_t id;
    bool sent_before;
    BsonDoc doc;
  };
  // An item's mark: the _id in hexadecimal, then "+" once an attempt was sent unanswered.
  static std::string mark_of(const bson_oid_t& id, bool sent) {
    char hex[25];
    bson_oid_to_string(&id, hex);
    return std::string(hex) + (sent ? "+" : "");
  }
  static bool read_mark(const std::string& mark, bson_oid_t& id) {
    if (mark.size() < 24 || !bson_oid_is_valid(mark.data(), 24)) return false;
    bson_oid_init_from_string(&id, mark.substr(0, 24).c_str());
    return true;
  }
  static bool was_sent(const std::string& mark) { return mark.size() == 25 && mark.back() == '+'; }
  // A document without an answer: `unknown` when it may be stored (this request went out,
  // or an earlier one did), else `unreachable`; the mark remembers it.
  static void lose(StoreItem& item, InsertOutcome& outcome, const Pending& p, bool sent, const std::string& text) {
    const bool maybe_stored = sent || p.sent_before;
    item.mark = mark_of(p.id, maybe_stored);
    outcome = {maybe_stored ? InsertStatus::unknown : InsertStatus::unreachable, text};
  }

  // Duplicate keys the answer alone does not settle: one find of their _ids. A document
  // found is stored (by an earlier attempt); the others met another unique index and are
  // refused. When the find fails they may be stored: `unknown`.
  void settle_duplicates(std::span<StoreItem> items, std::vector<InsertOutcome>& outcomes,
                         const std::vector<Pending>& pending, const std::vector<const WriteError*>& refusal,
                         const std::vector<std::size_t>& which) {
    BsonDoc filter = new_bson_doc();
    bson_t id_filter;
    bson_t ids;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &id_filter);
    BSON_APPEND_ARRAY_BEGIN(&id_filter, "$in", &ids);
    for (std::size_t k = 0; k < which.size(); ++k) {
      const std::string key = std::to_string(k);
      bson_append_oid(&ids, key.c_str(), -1, &pending[which[k]].id);
    }
    bson_append_array_end(&id_filter, &ids);
    bson_append_document_end(filter.get(), &id_filter);
    BsonDoc opts = new_bson_doc();
    bson_t projection;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
    BSON_APPEND_INT32(&projection, "_id", 1);
    bson_append_document_end(opts.get(), &projection);
    // All of them in the first answer: no further request for the rest.
    BSON_APPEND_INT64(opts.get(), "batchSize", static_cast<std::int64_t>(which.size()) + 1);

    std::vector<std::string> found;
    CursorPtr cursor(mongoc_collection_find_with_opts(collection_.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) found.push_back(mark_of(*bson_iter_oid(&it), false));
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) {
      const std::string text = "Err " + error_text(error);
      for (std::size_t j : which) lose(items[pending[j].index], outcomes[pending[j].index], pending[j], true, text);
      return;
    }
    std::sort(found.begin(), found.end());
    for (std::size_t j : which) {
      const Pending& p = pending[j];
      if (std::binary_search(found.begin(), found.end(), mark_of(p.id, false))) {
        log_inserted(p.id, "stored by an earlier attempt");
      } else {
        outcomes[p.index] = {InsertStatus::refused, "Err " + mask_secrets(refusal[j]->message.c_str())};
      }
    }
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
