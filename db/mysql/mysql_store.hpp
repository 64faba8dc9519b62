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
// The chunk table: one short row per committed chunk, (writer, chunk number), written in
// the chunk's own transaction. Rows are only ever inserted, so an account that may SELECT,
// INSERT and CREATE keeps the check; with DELETE as well, rows older than a week are removed
// when a store opens. After a COMMIT whose answer was lost a retry reads whether the
// chunk's row is in (the table of passings stays as it is).
extern const char* const kCreateChunks;
extern const char* const kChunkMark;
// The mark of a chunk in StoreItem::mark: "<writer>:<chunk number>:<server thread id>", the
// last being the id of the connection that sent the chunk, which a retry ends (KILL) if that
// connection's transaction still holds the chunk open on the server.
std::string commit_mark(const std::string& writer, std::uint64_t chunk, std::uint64_t thread_id);
// The last non-resend passing: latest `inserted` first, ties within one second by `id`.
extern const char* const kLastPassing;

// Opens a pool of at most pool_max connections (its first one at once), waits at most
// timeout_ms for a connection and makes sure the table exists. Error texts:
// "Can't connect to MySql <client text>", "Can't create MySql pool",
// "Can't create 'passings' table in mysql <client text>".
// What it finds that weakens the exactly-once promise (a table without transactions, an
// account that can't use the chunk table) the store logs once, at its first insert, so a
// store opened only to read the last passing number says nothing.
common::Result<StoreHandle> mysql_connect(const std::string& url, std::uint32_t timeout_ms,
                                          std::uint8_t pool_max);

}  // namespace db::mysql
