#pragma once
// The BSON document form of a Passing, as the MongoDB store keeps it.
//
// Writing: one element per present field, keys and order as the fields of p3::Passing,
// absent fields left out (never null). Element types:
//   texts                                   string
//   request_id, passing_number              64-bit integer (refused above 2^63 - 1)
//   transponder, user_flags (u32)           64-bit integer
//   hits, driver_id, sport, car_id          32-bit integer
//   temperature (i8)                        32-bit integer, sign kept
//   strength, voltage                       double
//   the four flags                          boolean
//   empty_fields                            array of strings (an empty list stays an empty array)
// The document carries no _id; the store adds it.
//
// Reading: keys outside the 22 field names are skipped; a key seen twice, a missing `msg`,
// an element of a type the field does not take or a value outside the field's range is an
// error that says which. Null makes a field absent (not so for `msg`). Integer fields take
// 32- and 64-bit integers; the two float fields take doubles and both integer types; flags
// take booleans only.

#include <string>

#include <bson/bson.h>

#include "common/result.hpp"
#include "db/mongo/bson_doc.hpp"
#include "p3/passing.hpp"

namespace db::mongo {

// The document, or the error text when a value cannot be written. Texts that are not
// valid UTF-8 are written with each bad byte replaced by U+FFFD, so a garbled text can't
// make the server refuse the passing forever.
common::Result<BsonDoc> passing_to_bson(const p3::Passing& passing);

// The Passing held by a stored document, or why the document is no passing.
common::Result<p3::Passing> passing_from_bson(const bson_t& doc);

}  // namespace db::mongo
