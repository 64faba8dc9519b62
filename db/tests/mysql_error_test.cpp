// Which MySQL errors make a passing `unreachable` (tried again later) and which `refused`
// (the server rejected what it holds).
#include "db/mysql/mysql_client.hpp"

#include <gtest/gtest.h>

namespace {

struct MySqlErrorCase {
  unsigned code;
  const char* what;
  bool unreachable;
};

TEST(MySqlErrors, UnreachableOnlyWhenTheErrorSaysNothingAboutTheData) {
  const MySqlErrorCase cases[] = {
      {2002, "can't connect through the socket", true},
      {2003, "can't connect to the server", true},
      {2006, "server has gone away", true},
      {2013, "lost connection during the query", true},
      {2026, "TLS connection error", true},
      {5014, "network write failed (Connector/C)", true},
      {1927, "connection killed", true},
      {1053, "server shutting down", true},
      {4031, "idle connection closed by the server", true},
      {1205, "lock wait time-out", true},
      {1213, "deadlock", true},
      {1290, "read-only server", true},
      {1021, "disk full", true},
      {1114, "table full", true},
      {1264, "value out of range for the column", false},
      {1054, "unknown column", false},
      {1062, "duplicate entry for a unique key", false},
      {1146, "table does not exist", false},
      {1366, "incorrect value for the column", false},
      {1406, "data too long for the column", false},
      {1644, "refused by a trigger (SIGNAL)", false},
      {4025, "CHECK constraint failed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::mysql::is_unreachable_error(c.code), c.unreachable) << c.code << " " << c.what;
  }
}

}  // namespace
