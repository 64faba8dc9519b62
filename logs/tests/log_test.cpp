/*
 * Checks the logger's filter rules, record layout, capturing and colour choice. The filter and
 * layout tests are tables whose row names become test names, so a name must be unique in its table
 * and made of letters, digits and underscores. These tables and the colour test work on the values
 * passed in, while the capture and before-init tests go through the process-wide logger state.
 */
#include "logs/log.hpp"

#include <gtest/gtest.h>

namespace {

using logs::Filter;
using logs::Level;

// env, verbose and quite feed build_filter; level and target describe the record then tried
// against the result, and passes is the expected verdict.
struct FilterCase {
  const char* name;
  const char* env;
  bool verbose;
  bool quite;
  Level level;
  const char* target;
  bool passes;
};

class FilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesByLongestPrefix) {
  const auto& c = GetParam();
  const Filter f = logs::build_filter(c.env, c.verbose, c.quite);
  EXPECT_EQ(f.enabled(c.level, c.target), c.passes) << c.name;
}

// With p3=error,p3::helpers=debug a Debug record for p3::helpers passes through the longer prefix,
// while a Warn for p3::crc matches just p3 and is dropped. The first curl row shows the client
// limit overriding even an explicit curl=trace, since it is applied after the environment's
// directives.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    testing::Values(
        FilterCase{"default_info_passes_info", "", false, false, Level::Info, "norvoc", true},
        FilterCase{"default_info_drops_debug", "", false, false, Level::Debug, "norvoc", false},
        FilterCase{"verbose_passes_debug", "", true, false, Level::Debug, "norvoc::params", true},
        FilterCase{"quite_drops_info", "", false, true, Level::Info, "common", false},
        FilterCase{"quite_keeps_warn", "", false, true, Level::Warn, "common", true},
        FilterCase{"flag_level_replaces_bare_env_level", "warn", true, false, Level::Debug, "norvoc",
                   true},
        FilterCase{"env_module_directive_stays", "p3=trace", false, false, Level::Trace, "p3::helpers",
                   true},
        FilterCase{"longest_prefix_wins", "p3=error,p3::helpers=debug", false, false, Level::Debug,
                   "p3::helpers", true},
        FilterCase{"shorter_prefix_applies_elsewhere", "p3=error,p3::helpers=debug", false, false,
                   Level::Warn, "p3::crc", false},
        FilterCase{"https_client_debug_dropped_even_verbose", "curl=trace", true, false, Level::Debug,
                   "curl", false},
        FilterCase{"https_client_info_passes", "", true, false, Level::Info, "curl", true},
        FilterCase{"module_off", "ws=off", false, false, Level::Error, "ws::udp_broadcast", false},
        FilterCase{"garbage_items_ignored", "=,,foo=bar", false, false, Level::Info, "norvoc", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct LineCase {
  const char* name;
  Level level;
  const char* target;
  const char* message;
  const char* line;
};

class RecordLine : public testing::TestWithParam<LineCase> {};

TEST_P(RecordLine, MatchesTheFormat) {
  const auto& c = GetParam();
  // 2024-05-01T12:34:56Z
  EXPECT_EQ(logs::format_record(1714566896, c.level, c.target, c.message), c.line);
}

// Level names are padded to five characters, so INFO and WARN are followed by two spaces and ERROR
// and DEBUG by one.
INSTANTIATE_TEST_SUITE_P(
    Format, RecordLine,
    testing::Values(
        LineCase{"info_padded", Level::Info, "norvoc::params", "msg",
                 "[2024-05-01T12:34:56Z INFO  norvoc::params] msg\n"},
        LineCase{"error_full_width", Level::Error, "panic", "boom",
                 "[2024-05-01T12:34:56Z ERROR panic] boom\n"},
        LineCase{"warn_padded", Level::Warn, "p3", "x", "[2024-05-01T12:34:56Z WARN  p3] x\n"},
        LineCase{"continuation_lines_indented", Level::Debug, "ws", "a\nb\nc",
                 "[2024-05-01T12:34:56Z DEBUG ws] a\n    b\n    c\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Logger, CaptureCollectsOnlyWhatPassesTheFilter) {
  // Capturing lasts as long as this object, so it has to be a named local that outlives the log
  // calls.
  logs::Capture cap("info");
  logs::debug("norvoc", "hidden {}", 1);
  logs::info("norvoc", "shown {}", 2);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "shown 2");
  EXPECT_EQ(recs[0].target, "norvoc");
  EXPECT_EQ(recs[0].level, Level::Info);
}

// Run in one process after the capture test, this also depends on the Capture destructor restoring
// the previous state.
TEST(Logger, RecordsBeforeInitAreDropped) {
  // No Capture and no init_logger in this process: nothing is enabled.
  EXPECT_FALSE(logs::enabled(Level::Error, "norvoc"));
}

// The style variable decides first; only auto asks the terminal (on Windows: whether the
// console takes escape codes), so "never" leaves the console alone.
TEST(Logger, ColourChoice) {
  struct Case {
    const char* style;
    bool terminal;
    bool colour;
    bool asked;
  };
  // The padded, capitalised " Never " must still count as never. The bogus row expects the
  // terminal to be asked, which tells a fallback to auto from a plain refusal: the colour is false
  // either way.
  const Case cases[] = {
      {"always", false, true, false}, {"never", true, false, false}, {" Never ", true, false, false},
      {"auto", true, true, true},     {"auto", false, false, true},  {"", true, true, true},
      {"bogus", false, false, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const bool colour = logs::colour_choice(c.style, [&] {
      asked = true;
      return c.terminal;
    });
    EXPECT_EQ(colour, c.colour) << "'" << c.style << "' terminal " << c.terminal;
    EXPECT_EQ(asked, c.asked) << "'" << c.style << "'";
  }
}

}  // namespace
