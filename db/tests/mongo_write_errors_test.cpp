// What the answer to a failed insert_many says of each document, as MongoDB and FerretDB
// word it: which duplicate keys mean "stored already" (_id) and which a real refusal.
#include "db/mongo/write_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/mongo/bson_doc.hpp"

namespace {

using db::mongo::DuplicateOn;

struct WriteErrorCase {
  const char* name;
  const char* error;  // one write error, as extended JSON (index 0)
  DuplicateOn want;
};

void PrintTo(const WriteErrorCase& c, std::ostream* os) { *os << c.name; }

class MongoWriteError : public testing::TestWithParam<WriteErrorCase> {};

TEST_P(MongoWriteError, TellsWhichIndexADuplicateMet) {
  const std::string json = std::string(R"({"insertedCount": 0, "writeErrors": [)") + GetParam().error + "]}";
  bson_error_t error;
  db::mongo::BsonDoc reply(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                              static_cast<ssize_t>(json.size()), &error));
  ASSERT_TRUE(reply) << error.message;
  const auto answer = db::mongo::read_insert_reply(*reply, 1);
  ASSERT_EQ(answer.errors.size(), 1u);
  EXPECT_EQ(answer.errors[0].duplicate, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MongoWriteError,
    testing::Values(
        WriteErrorCase{"mongodb_id",
                       R"({"index": 0, "code": 11000, "keyPattern": {"_id": 1}, "keyValue": {"_id": 1},
                           "errmsg": "E11000 duplicate key error collection: norvoc.passings index: _id_ dup key: { _id: 1 }"})",
                       DuplicateOn::id},
        WriteErrorCase{"mongodb_other_index",
                       R"({"index": 0, "code": 11000, "keyPattern": {"passing_number": 1},
                           "keyValue": {"passing_number": 5},
                           "errmsg": "E11000 duplicate key error collection: norvoc.passings index: unique_number dup key: { passing_number: 5 }"})",
                       DuplicateOn::other_index},
        // A compound index that includes _id is another index.
        WriteErrorCase{"mongodb_compound_with_id",
                       R"({"index": 0, "code": 11000, "keyPattern": {"_id": 1, "loop_id": 1}, "errmsg": "E11000"})",
                       DuplicateOn::other_index},
        WriteErrorCase{"message_only_id",
                       R"({"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error collection: norvoc.passings index: _id_ dup key: { _id: 1 }"})",
                       DuplicateOn::id},
        WriteErrorCase{"message_only_other",
                       R"({"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error collection: norvoc.passings index: _id_2 dup key: { _id_2: 1 }"})",
                       DuplicateOn::other_index},
        WriteErrorCase{"older_server_message_id",
                       R"({"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error index: norvoc.passings.$_id_  dup key: { : 1 }"})",
                       DuplicateOn::id},
        WriteErrorCase{"older_server_message_other",
                       R"({"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error index: norvoc.passings.$unique_number  dup key: { : 5 }"})",
                       DuplicateOn::other_index},
        WriteErrorCase{"ferretdb",
                       R"({"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error collection: norvoc.passings"})",
                       DuplicateOn::unnamed_index},
        WriteErrorCase{"older_server_code",
                       R"({"index": 0, "code": 11001, "errmsg": "E11001 duplicate key on update"})",
                       DuplicateOn::unnamed_index},
        WriteErrorCase{"no_duplicate",
                       R"({"index": 0, "code": 121, "errmsg": "Document failed validation"})",
                       DuplicateOn::none}),
    [](const testing::TestParamInfo<WriteErrorCase>& info) { return std::string(info.param.name); });

TEST(MongoInsertReply, ReadsEveryErrorInsideTheBatch) {
  const std::string json = R"({"insertedCount": 3, "writeErrors": [
      {"index": 0, "code": 11000, "errmsg": "a"}, {"index": 2, "code": 121, "errmsg": "b"},
      {"index": 7, "code": 11000, "errmsg": "beyond the batch"}, {"code": 11000, "errmsg": "no index"},
      {"index": -1, "code": 11000, "errmsg": "negative"}]})";
  bson_error_t error;
  db::mongo::BsonDoc reply(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                              static_cast<ssize_t>(json.size()), &error));
  ASSERT_TRUE(reply) << error.message;
  const auto answer = db::mongo::read_insert_reply(*reply, 5);
  EXPECT_EQ(answer.inserted, 3);
  ASSERT_EQ(answer.errors.size(), 2u);
  EXPECT_EQ(answer.errors[0].index, 0u);
  EXPECT_EQ(answer.errors[0].message, "a");
  EXPECT_EQ(answer.errors[1].index, 2u);
  EXPECT_EQ(answer.errors[1].code, 121);
  EXPECT_EQ(answer.errors[1].duplicate, DuplicateOn::none);
  EXPECT_TRUE(db::mongo::read_insert_reply(*db::mongo::new_bson_doc(), 5).errors.empty());
}

}  // namespace
