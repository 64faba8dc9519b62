#include "norvoc/text/line_assembler.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log.hpp"

namespace norvoc::text {
namespace {

using Lines = std::vector<std::string>;

Lines feed_all(LineAssembler& a, const std::vector<std::string>& reads) {
  Lines out;
  for (const auto& r : reads) {
    for (auto& l : a.feed(r)) out.push_back(std::move(l));
  }
  return out;
}

TEST(LineAssembler, AnyCutOfTheStreamGivesTheSameLines) {
  const std::string stream = "A@Ping@$\r\nB@Passing@c=1|t=1@7@$\n\nlast@Pong@$\r\n";
  const Lines expected = {"A@Ping@$", "B@Passing@c=1|t=1@7@$", "", "last@Pong@$"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
      LineAssembler a("test");
      const Lines got = feed_all(a, {stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)});
      ASSERT_EQ(got, expected) << "cuts at " << cut << " and " << cut2;
      EXPECT_EQ(a.pending(), 0u);
    }
  }
}

TEST(LineAssembler, KeepsTheUnfinishedLineUntilItsEndAndForgetsItOnReset) {
  LineAssembler a("test");
  EXPECT_TRUE(a.feed(std::string("no end yet")).empty());
  EXPECT_EQ(a.pending(), 10u);
  EXPECT_EQ(a.feed(std::string(" - now\nnext")), Lines{"no end yet - now"});
  a.reset();  // the connection was replaced
  EXPECT_EQ(a.pending(), 0u);
  EXPECT_EQ(a.feed(std::string("fresh\n")), Lines{"fresh"});
  EXPECT_TRUE(a.feed(std::string()).empty());
}

TEST(LineAssembler, AnOverlongLineIsDroppedWholeWithAWarning) {
  logs::Capture log("warn");
  LineAssembler a("norvoc::test", 8);
  EXPECT_TRUE(a.feed(std::string("12345")).empty());
  EXPECT_TRUE(a.feed(std::string("6789")).empty());  // 9 bytes kept would pass the cap
  EXPECT_TRUE(log.contains("Line longer than 8 bytes", "norvoc::test"));
  EXPECT_EQ(a.pending(), 0u);
  // The rest of the long line up to its end is dropped too; the next line is whole.
  EXPECT_EQ(a.feed(std::string("tail of it\nok\n")), Lines{"ok"});
  // A long line that arrives complete in one read is dropped as well.
  log.clear();
  EXPECT_EQ(a.feed(std::string("123456789\nfine\n")), Lines{"fine"});
  EXPECT_TRUE(log.contains("Line longer than 8 bytes"));
  // Exactly the cap is still a line.
  EXPECT_EQ(a.feed(std::string("1234")), Lines{});
  EXPECT_EQ(a.feed(std::string("5678\n")), Lines{"12345678"});
}

TEST(LineAssembler, DefaultCapIs64KiB) {
  logs::Capture log("warn");
  LineAssembler a("test");
  const std::string big(64 * 1024, 'x');
  EXPECT_EQ(a.feed(big + "\n"), Lines{big});
  EXPECT_FALSE(log.contains("Line longer"));
  EXPECT_TRUE(a.feed(big).empty());
  EXPECT_TRUE(a.feed(std::string("y")).empty());
  EXPECT_TRUE(log.contains("Line longer than 65536 bytes"));
}

// At the end of the stream the bytes after the last line end are one more line; a line
// dropped for its length stays dropped.
TEST(LineAssembler, FinishHandsOutTheLastUnendedLineOnce) {
  struct Row {
    const char* name;
    std::vector<std::string> reads;
    std::optional<std::string> last;
  };
  const Row rows[] = {
      {"ended_by_lf", {"a\n"}, std::nullopt},
      {"no_line_end", {"a\nb", "c"}, "bc"},
      {"bare_cr", {"a@b@$\r"}, "a@b@$"},
      {"nothing_read", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LineAssembler a("test");
    for (const auto& r : row.reads) a.feed(r);
    EXPECT_EQ(a.finish(), row.last);
    EXPECT_EQ(a.finish(), std::nullopt);
    EXPECT_EQ(a.pending(), 0u);
  }
  logs::Capture log("warn");
  LineAssembler capped("test", 4);
  EXPECT_TRUE(capped.feed(std::string("123456")).empty());
  EXPECT_EQ(capped.finish(), std::nullopt);
}

TEST(SplitLines, WholeTextsAreCutAtLineFeeds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\r\nb\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(split_lines("\n"), (V{""}));
}

}  // namespace
}  // namespace norvoc::text
