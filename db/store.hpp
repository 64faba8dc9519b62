#pragma once
// The passing store: one interface in front of the MongoDB, MySQL and Redis back ends.
//
// Every operation blocks the calling thread until the server has answered (each back end
// bounds that with its time-outs). A store is used by one thread at a time; its handle may
// be copied freely on that thread. The store and its connections are closed when the last
// handle goes. No operation throws on a database failure: failures come back as texts,
// and those texts never hold a password.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "p3/passing.hpp"

namespace db {

// What became of one passing of a batch.
enum class InsertStatus : std::uint8_t {
  stored,       // the passing is in the store
  refused,      // the server answered with an error for this passing (bad data, constraint):
                // trying it again will most likely fail again
  unreachable,  // not stored: the connection failed, timed out or was lost before the
                // passing could be stored, or an earlier passing of the batch met such a
                // failure and this one was not tried
  unknown,      // sent, but the answer was lost (in this attempt or, as the item's mark
                // tells, an earlier one): the server may have stored it. The mark lets a
                // later attempt find out, so a retry never stores it twice
};

struct InsertOutcome {
  InsertStatus status = InsertStatus::stored;
  std::string error;  // why, when not stored (never holds a password)
  bool operator==(const InsertOutcome&) const = default;
};

// A passing on its way to the store. The caller keeps the item, mark included, from one
// attempt to the next, so that a retry after a lost answer can tell whether the earlier
// attempt was stored (MongoDB: the document's _id; MySQL: the transaction of its chunk).
struct StoreItem {
  p3::Passing passing;
  std::string mark;  // the store's own note; empty before the first attempt
};

class PassingStore {
 public:
  virtual ~PassingStore() = default;

  // nullopt: the store is usable; else why it is not.
  virtual std::optional<std::string> check() = 0;
  // nullopt: the passing is stored; else why it was not.
  virtual std::optional<std::string> insert(const p3::Passing& passing) = 0;
  // Stores the passings in order, in as few requests as the back end allows, and says for
  // each (same order, same count) whether it is stored. The rows, keys, documents and
  // messages are exactly those that inserting the passings one by one gives. Once one
  // passing meets an unreachable server, it and every later one are `unreachable`.
  // The default inserts one by one and counts every failure as `unreachable`.
  virtual std::vector<InsertOutcome> insert_many(std::span<const p3::Passing> passings);
  // insert_many for items that may have been tried before: the store notes in each item's
  // mark what a later attempt needs, and an item whose earlier attempt is found stored is
  // `stored` without being stored again. This is what the database task calls. The
  // default ignores the marks and calls insert_many.
  virtual std::vector<InsertOutcome> insert_items(std::span<StoreItem> items);
  // May be called from any thread at any time: makes the call in flight, if any, and every
  // later one end soon without storing more (`unreachable`, or `unknown` for what was sent).
  // Used once, when a stop runs out of time. The default does nothing.
  virtual void abort_calls() {}
  // The longest the store waits for one answer of the server (its read time-out) before
  // it gives the call up as `unreachable`. May be called from any thread.
  virtual std::chrono::milliseconds read_timeout() const { return std::chrono::seconds(10); }
  // The passing_number of the most recently stored passing whose resend flag is false
  // (an absent flag does not count); nullopt when there is none or the store can't say.
  virtual std::optional<std::uint64_t> last_passing_number() = 0;
};

// The single insert of a back end that stores one passing as a batch of one: nullopt when
// it is stored, else why not.
std::optional<std::string> insert_as_batch_of_one(PassingStore& store, const p3::Passing& passing);

// insert_many of a back end that implements insert_items: each passing as a new item.
std::vector<InsertOutcome> insert_many_as_items(PassingStore& store, std::span<const p3::Passing> passings);

using StoreHandle = std::shared_ptr<PassingStore>;

// Picks the back end by the URL's prefix, compared case-sensitively:
// "mongodb://" MongoDB, "mysql://" MySQL, "redis..." Redis; anything else is refused with
// "Invalid DB connection url <url>" (the password masked). Logs nothing itself.
// timeout_ms: the longest wait for a pooled connection; pool_max: at most this many
// connections (at least 1).
common::Result<StoreHandle> connect_store(const std::string& url, std::uint32_t timeout_ms,
                                          std::uint8_t pool_max);

// The start-up query: without a URL nullopt, opening nothing; otherwise opens the store,
// runs its check and reads the last passing number. The store is closed before returning.
common::Result<std::optional<std::uint64_t>> db_last_passing_number(
    const std::optional<std::string>& url, std::uint32_t timeout_ms, std::uint8_t pool_max);

}  // namespace db
