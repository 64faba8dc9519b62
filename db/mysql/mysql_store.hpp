#pragma once
// The MySQL back end (MariaDB Connector/C): passings are rows of the table `passings`,
// created when it is missing. Log target "norvoc_mysql".

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "db/store.hpp"

namespace db::mysql {

// The statement that creates the table when it is missing; an existing table is used as
// it is, whatever its columns.
extern const char* const kCreateTable;
// The one-row insert, with the twelve stored fields as bound parameters; a batch repeats its
// value list once per row, a few hundred rows per statement (on a transactional table;
// on any other, batches go in row by row).
extern const char* const kInsert;
// The commit table: one row per connection that stored chunks, holding the number of its
// last committed chunk. Each chunk's transaction sets it, so after a COMMIT whose answer was
// lost a retry can read whether the chunk is in (the table of passings stays as it is).
extern const char* const kCreateCommits;
extern const char* const kCommitMark;
// The mark of a chunk in StoreItem::mark: "<writer>:<chunk number>".
std::string commit_mark(const std::string& writer, std::uint64_t chunk);
// The last non-resend passing: latest `inserted` first, ties within one second by `id`.
extern const char* const kLastPassing;

// Opens a pool of at most pool_max connections (its first one at once), waits at most
// timeout_ms for a connection and makes sure the table exists. Error texts:
// "Can't connect to MySql <client text>", "Can't create MySql pool",
// "Can't create 'passings' table in mysql <client text>".
common::Result<StoreHandle> mysql_connect(const std::string& url, std::uint32_t timeout_ms,
                                          std::uint8_t pool_max);

}  // namespace db::mysql
