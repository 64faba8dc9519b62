#include "common/passing_log.hpp"

#include <gtest/gtest.h>

#include "logs/log.hpp"

namespace {

TEST(PassingLog, OneRecordPerPassingInOrder) {
  logs::Capture cap("info");
  std::vector<p3::Passing> list(3);
  for (std::uint64_t i = 0; i < 3; ++i) list[i].passing_number = i + 1;
  list[1].transponder = 9;
  common::log_passing_json(list);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, R"(>>> {"msg":"PASSING","passing_number":1})");
  EXPECT_EQ(recs[1].message, R"(>>> {"msg":"PASSING","passing_number":2,"transponder":9})");
  EXPECT_EQ(recs[2].target, "common");
  EXPECT_EQ(recs[2].level, logs::Level::Info);
}

TEST(PassingLog, NothingForEmptyListOrWarnLevel) {
  logs::Capture cap("warn");
  common::log_passing_json({});
  common::log_passing_json({p3::default_passing()});
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
