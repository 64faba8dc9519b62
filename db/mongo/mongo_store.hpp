#pragma once
// The MongoDB back end of the passing store, on libmongoc.
//
// Every passing becomes one document of the collection `passings` in the database `norvoc`,
// whatever database the URL names (that one stays the authentication source). The document
// is the passing's BSON form, preceded by its `_id` and followed by `inserted`, the UTC time
// of the insert, by which the newest stored passing is found. The `_id` is given once, before
// a passing's first attempt, and kept in its StoreItem mark, so a retry after a lost answer
// is refused as a duplicate key on `_id` (counted as stored) instead of storing it twice. A
// batch goes in one unordered insert; a duplicate key of another unique index (one the
// organiser made) refuses that passing alone.
//
// Each store owns one libmongoc client of its own. Every call blocks until the server has
// answered or the client gave up. A store is used on the thread that opened it; the
// passwords of its URL never reach a log record or an error text.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "db/store.hpp"

namespace db::mongo {

// Opens a store for a "mongodb://" URL. The URL's own options stand, except these, which
// replace what the URL says: application name "norvoc", connect time-out `timeout_ms`
// (milliseconds; 0 leaves libmongoc's default of 10 s), maximum pool size `pool_max` (0 is
// refused). The socket time-out, unless the URL sets one, is that of the other back ends:
// `timeout_ms`, at least 10 s. The connection is checked by listing the collections of `norvoc`; an
// unreachable server fails after one connection attempt, not after libmongoc's 30 s of
// server selection.
// Errors: "Error creating options <why>", "Error creating client <why>",
// "Can't connect to mongodb <why>".
common::Result<db::StoreHandle> mongo_connect(const std::string& url, std::uint32_t timeout_ms,
                                              std::uint8_t pool_max);

}  // namespace db::mongo
