/*
 * Chooses a back end from a connection URL and supplies the fallbacks between the store's insert
 * calls. By default insert_items leads to insert_many, which leads to insert; the two free helpers
 * go the other way. A back end that uses a helper must therefore override the method the helper
 * calls, or the calls recurse without end.
 */
#include "db/store.hpp"

#include <string_view>

#include "common/url_mask.hpp"
#include "db/mongo_store.hpp"
#include "db/mysql/mysql_store.hpp"
#include "db/redis/redis_store.hpp"

namespace db {

namespace {

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::vector<InsertOutcome> PassingStore::insert_many(std::span<const p3::Passing> passings) {
  std::vector<InsertOutcome> outcomes;
  outcomes.reserve(passings.size());
  std::optional<std::string> unreachable;
  for (const auto& passing : passings) {
    // The first error sticks and stops further attempts: if passing 2 of 3 fails, insert runs
    // twice and outcomes 2 and 3 carry the same text.
    if (!unreachable) unreachable = insert(passing);
    if (unreachable) {
      outcomes.push_back({InsertStatus::unreachable, *unreachable});
    } else {
      outcomes.push_back({});
    }
  }
  return outcomes;
}

std::vector<InsertOutcome> PassingStore::insert_items(std::span<StoreItem> items) {
  std::vector<p3::Passing> passings;
  passings.reserve(items.size());
  for (const auto& item : items) passings.push_back(item.passing);
  return insert_many(passings);
}

std::vector<InsertOutcome> insert_many_as_items(PassingStore& store, std::span<const p3::Passing> passings) {
  std::vector<StoreItem> items;
  items.reserve(passings.size());
  // The marks start empty and are gone on return, so a later call can't recognise an earlier
  // attempt.
  for (const auto& p : passings) items.push_back({p, {}});
  return store.insert_items(items);
}

std::optional<std::string> insert_as_batch_of_one(PassingStore& store, const p3::Passing& passing) {
  auto outcomes = store.insert_many(std::span<const p3::Passing>(&passing, 1));
  // at() throws if the store returned no outcome, which also covers the plain index below.
  if (outcomes.at(0).status == InsertStatus::stored) return std::nullopt;
  return std::move(outcomes[0].error);
}

common::Result<StoreHandle> connect_store(const std::string& url, std::uint32_t timeout_ms,
                                          std::uint8_t pool_max) {
  if (starts_with(url, "mongodb://")) return connect_mongo_store(url, timeout_ms, pool_max);
  if (starts_with(url, "mysql://")) return mysql::mysql_connect(url, timeout_ms, pool_max);
  if (starts_with(url, "redis")) return redis::redis_connect(url, timeout_ms, pool_max);
  return common::make_error("Invalid DB connection url " + common::mask_url_password(url));
}

common::Result<std::optional<std::uint64_t>> db_last_passing_number(
    const std::optional<std::string>& url, std::uint32_t timeout_ms, std::uint8_t pool_max) {
  if (!url) return std::optional<std::uint64_t>{};
  auto store = connect_store(*url, timeout_ms, pool_max);
  if (!store) return common::make_error(store.error());
  if (auto failed = (*store)->check()) return common::make_error(*failed);
  return (*store)->last_passing_number();
}

}  // namespace db
