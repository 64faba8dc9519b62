// The MongoDB store where no server is needed: refused options, an unreachable server, and
// the masking of passwords.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/mongo/mongo_log.hpp"
#include "db/mongo/mongo_store.hpp"
#include "db/mongo/tests/test_sockets.hpp"
#include "logs/log.hpp"

namespace {

using db::mongo::mongo_connect;
using db::mongo::testing::ClosedPort;

TEST(MongoConnect, PoolSizeZeroIsRefused) {
  ClosedPort closed;
  auto store = mongo_connect("mongodb://127.0.0.1:" + std::to_string(closed.port()) + "/", 1000, 0);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().rfind("Error creating client ", 0), 0u) << store.error();
}

TEST(MongoConnect, UnparsableUrlGivesOptionsError) {
  for (const char* url : {"mongodb://127.0.0.1:notaport/", "mongodb://", "mongodb://h/?w=nonsense&w=1&tls=maybe"}) {
    auto store = mongo_connect(url, 1000, 4);
    ASSERT_FALSE(store) << url;
    EXPECT_EQ(store.error().rfind("Error creating options ", 0), 0u) << url << ": " << store.error();
  }
}

TEST(MongoConnect, ClosedPortGivesConnectErrorAfterTheDebugLine) {
  ClosedPort closed;
  logs::Capture cap("debug");
  const auto started = std::chrono::steady_clock::now();
  auto store = mongo_connect("mongodb://127.0.0.1:" + std::to_string(closed.port()) + "/", 2000, 4);
  ASSERT_FALSE(store);
  const std::string prefix = "Can't connect to mongodb ";
  EXPECT_EQ(store.error().rfind(prefix, 0), 0u) << store.error();
  EXPECT_GT(store.error().size(), prefix.size());
  EXPECT_TRUE(cap.contains("Connected to Mongo `norvoc`", "norvoc_mongo"));
  // One try, not the usual 30 s of server selection: the converter reports at once.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST(MongoConnect, PasswordIsMaskedInErrorsAndRecords) {
  ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  for (const std::string& url : std::vector<std::string>{
           "mongodb://racer:Pa55-W%C3%B6rd%21x@127.0.0.1:" + port + "/?unknownOption=1",
        "mongodb://racer:Pa55-W%C3%B6rd%21x@127.0.0.1:notaport/",
        "mongodb://racer:Pa55-W%C3%B6rd%21x@127.0.0.1:" + port + "/?authMechanism=NOPE"}) {
    logs::Capture cap("trace");
    auto store = mongo_connect(url, 1000, 4);
    ASSERT_FALSE(store) << url;
    EXPECT_EQ(store.error().find("Pa55"), std::string::npos) << store.error();
    for (const auto& r : cap.records()) {
      EXPECT_EQ(r.message.find("Pa55"), std::string::npos) << r.target << ": " << r.message;
    }
  }
}

TEST(MaskSecrets, HidesRememberedPasswordsAndUrlPasswords) {
  db::mongo::remember_url_password("mongodb://u:s%40fe-Word@h/db");
  EXPECT_EQ(db::mongo::mask_secrets("auth failed for s@fe-Word and s%40fe-Word"),
            "auth failed for **** and ****");
  EXPECT_EQ(db::mongo::mask_secrets("bad URI \"mongodb://x:other@h1,h2/db\" here"),
            "bad URI \"mongodb://x:****@h1,h2/db\" here");
  EXPECT_EQ(db::mongo::mask_secrets("see mysql://a:b@c/d and redis://:pw@r:1"),
            "see mysql://a:****@c/d and redis://:****@r:1");
  EXPECT_EQ(db::mongo::mask_secrets("no secrets: a://b, x@y"), "no secrets: a://b, x@y");
  db::mongo::remember_url_password("mongodb://nopassword@h/");  // nothing to remember
  EXPECT_EQ(db::mongo::mask_secrets("nopassword"), "nopassword");
}

}  // namespace
