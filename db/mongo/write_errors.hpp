#pragma once
// What the answer to a failed insert_many says about each document: how many were inserted,
// and every write error with the document's place in the batch, its code, its message and,
// for a duplicate key, which unique index it met.

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace db::mongo {

// Which unique index a duplicate key error is about. MongoDB names it (`keyPattern`, and
// "index: <name> " in the message); FerretDB names none: `unnamed_index`.
enum class DuplicateOn : std::uint8_t { none, id, other_index, unnamed_index };

struct WriteError {
  std::size_t index = 0;  // the document's place in the batch
  std::int64_t code = 0;
  std::string message;    // the server's text, as it came (may need masking)
  DuplicateOn duplicate = DuplicateOn::none;  // none: no duplicate key error
};

struct InsertReply {
  std::int64_t inserted = 0;  // `insertedCount`, 0 when absent
  std::vector<WriteError> errors;
};

// Reads the reply of an insert_many of `count` documents. Write errors without an index or
// with one outside the batch are left out.
InsertReply read_insert_reply(const bson_t& reply, std::size_t count);

}  // namespace db::mongo
