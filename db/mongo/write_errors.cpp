/*
 * Turns the server's BSON reply to a batch insert into an InsertReply. read_insert_reply takes the
 * count, then walks the writeErrors array, gathering each entry's fields before judging them, so
 * their order doesn't matter. Entries with a duplicate key code go through duplicate_index_of,
 * which prefers the structured key pattern over the message text.
 */
#include "db/mongo/write_errors.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace db::mongo {
namespace {

// 11000 duplicate key; 11001 and 12582 the same from older servers.
bool is_duplicate_key_code(std::int64_t code) { return code == 11000 || code == 11001 || code == 12582; }

// `keyPattern` {_id: 1} is the _id index, any other pattern another one; without it the
// message's "index: <name> " may name it.
DuplicateOn duplicate_index_of(const bson_iter_t& error_fields, std::string_view message) {
  // Searching moves the iterator, so it works on a copy.
  bson_iter_t error_doc = error_fields;
  bson_iter_t pattern;
  if (bson_iter_find(&error_doc, "keyPattern") && BSON_ITER_HOLDS_DOCUMENT(&error_doc) &&
      bson_iter_recurse(&error_doc, &pattern)) {
    std::size_t keys = 0;
    bool id = false;
    while (bson_iter_next(&pattern)) {
      ++keys;
      id = std::string_view(bson_iter_key(&pattern)) == "_id";
    }
    // {_id: 1} gives id; {_id: 1, a: 1} has two keys and gives other_index, as does an empty
    // pattern.
    return keys == 1 && id ? DuplicateOn::id : DuplicateOn::other_index;
  }
  constexpr std::string_view kIndex = " index: ";
  const auto at = message.find(kIndex);
  if (at == std::string_view::npos) return DuplicateOn::unnamed_index;
  auto name = message.substr(at + kIndex.size());
  // " index: _id_ dup key" leaves "_id_"; with no further space the whole rest is the name.
  name = name.substr(0, name.find(' '));
  // "_id_", or "<database>.<collection>.$_id_" from older servers.
  return name == "_id_" || name.ends_with(".$_id_") ? DuplicateOn::id : DuplicateOn::other_index;
}

}  // namespace

InsertReply read_insert_reply(const bson_t& reply, std::size_t count) {
  InsertReply out;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "insertedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
    out.inserted = std::max<std::int64_t>(0, bson_iter_as_int64(&it));
  }
  bson_iter_t errors;
  if (!bson_iter_init_find(&it, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &errors)) {
    return out;
  }
  while (bson_iter_next(&errors)) {
    bson_iter_t fields;
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &fields)) continue;
    // Copied before the loop below runs `fields` to its end, because duplicate_index_of searches
    // forward from the first field.
    const bson_iter_t error_doc = fields;
    WriteError e;
    std::optional<std::int64_t> index;
    while (bson_iter_next(&fields)) {
      const std::string_view key = bson_iter_key(&fields);
      if (key == "index" && BSON_ITER_HOLDS_NUMBER(&fields)) {
        index = bson_iter_as_int64(&fields);
      } else if (key == "code" && BSON_ITER_HOLDS_NUMBER(&fields)) {
        e.code = bson_iter_as_int64(&fields);
      } else if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&fields)) {
        e.message = bson_iter_utf8(&fields, nullptr);
      }
    }
    // The sign is tested before the unsigned cast: with count 3, indexes 0 to 2 pass, while 3 and
    // -1 are dropped.
    if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= count) continue;
    e.index = static_cast<std::size_t>(*index);
    if (is_duplicate_key_code(e.code)) e.duplicate = duplicate_index_of(error_doc, e.message);
    out.errors.push_back(std::move(e));
  }
  return out;
}

}  // namespace db::mongo
