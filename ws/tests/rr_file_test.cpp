/*
 * Pins down the semicolon line of one passing and the way such lines reach a text file. The table
 * tests come first and touch no file: they compare rr_file_line, rr_date_time and
 * rr_strength_percent with literal values, and the ones on times also check what is logged. The
 * RrFileTest cases then run append_rr_file, append_rr_text and cut_rr_tail on real paths, in a
 * folder made fresh for each test, and read the bytes back. They build the expected content with
 * rr_file_line, so they lean on the literal lines of the first tests.
 */
#include "ws/rr_file.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>


#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/platform.hpp"
#include "common/testing/env.hpp"
#include "common/testing/os_errors.hpp"
#include "logs/log.hpp"

namespace {

namespace fs = std::filesystem;

// Number, transponder, date, time, hits, strength and decoder id land in columns 1, 2, 3, 4, 6, 7
// and 17. The strength of 120 lies above -50, so its column reads 100, not 120.
p3::Passing p3_example() {
  p3::Passing p;
  p.passing_number = 12;
  p.transponder = 1234567;
  p.rtc_time = "2024-05-01 12:34:56.789";
  p.hits = 7;
  p.strength = 120;
  p.decoder_id = "0A1B2C";
  return p;
}

// Compares whole lines, so a value that slips into a neighbouring column fails here even when the
// value itself is right.
TEST(RrFileLine, Examples) {
  struct Row {
    const char* name;
    p3::Passing passing;
    const char* line;
  };
  // With nothing set, the number and the hits still print as 0 and the strength as 100; the other
  // columns stay empty but keep their separators.
  p3::Passing all_absent;
  p3::Passing code_only = p3_example();
  code_only.transponder.reset();
  code_only.tran_code = "ABC";
  p3::Passing with_loop = p3_example();
  with_loop.loop_id = "2";
  // A separator or line end inside a text would add a column or split the line. Each such
  // character becomes one blank, so ";\r\n" turns into three blanks and the column count holds.
  p3::Passing dirty = p3_example();
  dirty.loop_id = "a;b\nc";
  dirty.decoder_id = "X;\r\nY";
  // These fields have no column, so the line must equal that of the plain example.
  p3::Passing everything_else = p3_example();
  everything_else.msg = "Passing";
  everything_else.controller_id = "C1";
  everything_else.voltage = 3.1;
  everything_else.resend = true;
  everything_else.empty_fields = std::vector<std::string>{"a"};
  const Row rows[] = {
      {"p3_passing", p3_example(), "12;1234567;2024-05-01;12:34:56.789;;7;100;;;;;;;;;;0A1B2C\n"},
      {"all_absent", all_absent, "0;;;;;0;100;;;;;;;;;;\n"},
      {"tran_code_not_used", code_only, "12;;2024-05-01;12:34:56.789;;7;100;;;;;;;;;;0A1B2C\n"},
      {"loop_id_column_11", with_loop, "12;1234567;2024-05-01;12:34:56.789;;7;100;;;;2;;;;;;0A1B2C\n"},
      {"separators_in_text_columns", dirty,
       "12;1234567;2024-05-01;12:34:56.789;;7;100;;;;a b c;;;;;;X   Y\n"},
      {"other_fields_ignored", everything_else,
       "12;1234567;2024-05-01;12:34:56.789;;7;100;;;;;;;;;;0A1B2C\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line = ws::rr_file_line(row.passing);
    EXPECT_EQ(line, row.line);
    // 17 columns, one line
    EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 16);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

// The fraction is cut, not rounded: .999999999 gives .999, which keeps a time from spilling into
// the next second. An offset is dropped without moving the clock time, so 12:34:56-0530 stays
// 12:34:56. A lower-case t or z counts like the capital.
TEST(RrFileLine, TimeColumns) {
  struct Row {
    const char* rtc_time;
    const char* date;
    const char* time;
  };
  const Row rows[] = {
      // forms the converters produce
      {"2024-05-01 12:34:56.789", "2024-05-01", "12:34:56.789"},
      {"2024-05-01 12:34:56", "2024-05-01", "12:34:56.000"},
      {"2024-05-01 12:34:56.123456", "2024-05-01", "12:34:56.123"},
      {"2024-05-01T12:34:56.789+02:00", "2024-05-01", "12:34:56.789"},
      {"2023-01-15T10:20:30.123+00:00", "2023-01-15", "10:20:30.123"},
      {"2024-05-01T12:34:56.789Z", "2024-05-01", "12:34:56.789"},
      // texts a cut at fixed offsets got wrong
      {"2024-05-01 12:34:56.7", "2024-05-01", "12:34:56.700"},
      {"2024-05-01 12:34:56.78", "2024-05-01", "12:34:56.780"},
      {"2024-05-01T12:34:56Z", "2024-05-01", "12:34:56.000"},
      {"2024-05-01T12:34:56.5Z", "2024-05-01", "12:34:56.500"},
      {"2024-05-01T12:34:56+02:00", "2024-05-01", "12:34:56.000"},
      {"2024-05-01T12:34:56-0530", "2024-05-01", "12:34:56.000"},
      {"2024-05-01t12:34:56.999999999z", "2024-05-01", "12:34:56.999"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rtc_time);
    // A readable time must log nothing; the capture starts anew for each row, so a stray warning
    // is pinned to its row.
    logs::Capture cap("warn");
    const auto dt = ws::rr_date_time(row.rtc_time);
    ASSERT_TRUE(dt.has_value());
    EXPECT_EQ(dt->date, row.date);
    EXPECT_EQ(dt->time, row.time);
    p3::Passing p;
    p.rtc_time = row.rtc_time;
    EXPECT_EQ(ws::rr_file_line(p), fmt::format("0;;{};{};;0;100;;;;;;;;;;\n", row.date, row.time));
    EXPECT_TRUE(cap.records().empty());
  }
}

// An unreadable time costs only the date and time columns: the line is still made, with its number
// and all separators, and exactly one warning tells why.
TEST(RrFileLine, TimeTextsNotUnderstoodLeaveColumnsEmpty) {
  struct Row {
    const char* name;
    std::optional<std::string> rtc_time;
    const char* warning;
  };
  // The shortest full form has 19 characters, so the 18 of "2024-05-01 12:34:5" are still "too
  // short", while longer texts fail on their form. In the last row a two-byte character sits where
  // the blank belongs; its literal is split in two because a hex escape would otherwise swallow
  // the digits that follow.
  const Row rows[] = {
      {"absent", std::nullopt, "Missing RTC time. Should we use UTC time instead?"},
      {"five_characters", "12:34", "Datetime too short"},
      {"time_of_day_only", "12:34:56.789", "Datetime too short"},
      {"empty", "", "Datetime too short"},
      {"eighteen", "2024-05-01 12:34:5", "Datetime too short"},
      {"garbage", "this is not a date at all", "Datetime not understood: this is not a date at all"},
      {"point_without_digits", "2024-05-01 12:34:56.", "Datetime not understood"},
      {"trailing_text", "2024-05-01 12:34:56 local", "Datetime not understood"},
      {"day_first", "01.05.2024 12:34:56.789", "Datetime not understood"},
      {"multibyte_at_cut", "2024-05-01\xC3\xA9" "12:34:56.789", "Datetime not understood"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs::Capture cap("warn");
    p3::Passing p;
    p.passing_number = 3;
    p.rtc_time = row.rtc_time;
    EXPECT_EQ(ws::rr_file_line(p), "3;;;;;0;100;;;;;;;;;;\n");
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logs::Level::Warn);
    EXPECT_EQ(recs[0].target, "common");
    // Searches for a part of the message only; the garbage row also checks that the text which was
    // not understood is quoted.
    EXPECT_NE(recs[0].message.find(row.warning), std::string::npos) << recs[0].message;
  }
}

// Truncation shows in the rows between the limits: -75.5 gives 24.5 * 2 = 49, -99.4 gives 1.2 and
// so 1, -50.1 gives 99.8 and so 99. The huge, infinite and not-a-number rows matter because
// converting a double that does not fit the integer type is undefined in C++, so the limits have
// to be applied before the conversion.
TEST(RrFileLine, StrengthPercentage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::optional<double> strength;
    unsigned percent;
  };
  const Row rows[] = {
      {-100, 0},   {-75.5, 49}, {-60, 80},  {-50, 100}, {-40, 100},  {-120, 0},
      {std::nullopt, 100},      {120, 100}, {0, 100},   {-99.9, 0},  {-99.4, 1},
      {-50.1, 99}, {nan, 0},    {-nan, 0},  {inf, 100}, {-inf, 0},   {1e300, 100},
      {-1e300, 0}, {-100.0000000001, 0},    {-49.99999999999, 100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.strength ? fmt::format("{}", *row.strength) : "absent");
    // Widened to unsigned so that a failure prints a number; std::uint8_t would be printed as a
    // character.
    EXPECT_EQ(static_cast<unsigned>(ws::rr_strength_percent(row.strength)), row.percent);
    p3::Passing p;
    p.rtc_time = "2024-05-01 12:34:56.789";
    p.strength = row.strength;
    EXPECT_EQ(ws::rr_file_line(p),
              fmt::format("0;;2024-05-01;12:34:56.789;;0;{};;;;;;;;;;\n", row.percent));
  }
}

// Gives each test an empty folder of its own and removes it afterwards, whatever the test left in
// it.
class RrFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test programs that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           fmt::format("norvoc_rr_{}_{}", norvoc_testing::process_id(), info->name());
    // An aborted run may have left a folder of the same name, since process ids are reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads in binary mode, so a line end translated on the way to the file would show. A missing
  // file reads as an empty string; where that difference matters, a test has to ask fs::exists as
  // well.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

// One file grows over four calls: a, then b, then b and a together, then an empty list.
TEST_F(RrFileTest, CreatesThenAppends) {
  logs::Capture cap("warn");
  const std::string path = (dir_ / "rr.txt").string();
  p3::Passing a = p3_example();
  p3::Passing b = p3_example();
  b.passing_number = 13;
  ws::append_rr_file({a}, path);
  EXPECT_EQ(read(path), ws::rr_file_line(a));
  ws::append_rr_file({b}, path);
  EXPECT_EQ(read(path), ws::rr_file_line(a) + ws::rr_file_line(b));
  ws::append_rr_file({b, a}, path);  // list order
  EXPECT_EQ(read(path), ws::rr_file_line(a) + ws::rr_file_line(b) + ws::rr_file_line(b) +
                            ws::rr_file_line(a));
  // An empty list adds nothing and warns about nothing. Comparing sizes is enough: the numbers 12
  // and 13 have two digits each, so the four lines are equally long.
  ws::append_rr_file({}, path);
  EXPECT_EQ(read(path).size(), 4 * ws::rr_file_line(a).size());
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(RrFileTest, KeepsExistingContent) {
  const fs::path path = dir_ / "rr.txt";
  {
    // The inner block closes the stream, so its text is in the file before the append opens it.
    std::ofstream out(path, std::ios::binary);
    out << "earlier line\n";
  }
  ws::append_rr_file({p3_example()}, path.string());
  EXPECT_EQ(read(path), "earlier line\n" + ws::rr_file_line(p3_example()));
}

// A file whose last line a crash or a power cut left unended: what is appended next starts on
// a line of its own. Continuing a line cut by a failed write adds no line end.
TEST_F(RrFileTest, AppendStartsOnANewLineUnlessItContinuesACutLine) {
  struct Row {
    const char* name;
    std::string before;
    ws::RrJoin join;
    std::string after;
  };
  const std::string line = ws::rr_file_line(p3_example());
  // The last row cuts the line after nine bytes, "12;123456", and appends the rest from
  // "7;2024-05-01" on; with a line end between them the transponder number would be torn in two.
  const Row rows[] = {
      {"missing_file", "", ws::RrJoin::NewLine, line},
      {"ends_with_a_line_end", "1;;;;;0;100;;;;;;;;;;\n", ws::RrJoin::NewLine, "1;;;;;0;100;;;;;;;;;;\n" + line},
      {"left_cut_by_a_crash", "1026;100026;2024-05-01", ws::RrJoin::NewLine, "1026;100026;2024-05-01\n" + line},
      {"cut_by_a_failed_write", line.substr(0, 9), ws::RrJoin::Continue, line.substr(0, 9) + line.substr(9)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir_ / (std::string(row.name) + ".txt");
    // An empty text means that no file is made, so this row also covers creation.
    if (!row.before.empty()) {
      std::ofstream out(path, std::ios::binary);
      out << row.before;
    }
    const std::string text = row.join == ws::RrJoin::Continue ? line.substr(9) : line;
    const auto result = ws::append_rr_text(path.string(), text, row.join);
    EXPECT_EQ(result.error, std::nullopt);
    // The line end put before the text is not counted. RrFileQueue subtracts line lengths from
    // this count to find where to go on, so one byte too many would make it skip a byte of a line.
    EXPECT_EQ(result.written, text.size());
    EXPECT_EQ(read(path), row.after);
  }
}

// The start of a line a write cut is taken off again only when the file ends with exactly it.
TEST_F(RrFileTest, CutTailTakesOffOnlyItsOwnBytes) {
  struct Row {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string tail;
    std::optional<std::string> after;
  };
  // The third row ends with as many bytes as the tail but differs in the first of them, and the
  // fourth has only the tail's last three. Both must stay as they are. A file that is nothing but
  // the tail becomes empty and is not deleted.
  const Row rows[] = {
      {"cut_line_at_the_end", "1;;\n2;;2024", "2;;2024", "1;;\n"},
      {"whole_file_is_the_tail", "2;;2024", "2;;2024", ""},
      {"other_bytes_at_the_end", "1;;\n3;;2024", "2;;2024", "1;;\n3;;2024"},
      {"shorter_than_the_tail", "024", "2;;2024", "024"},
      {"no_file", std::nullopt, "2;;2024", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir_ / (std::string(row.name) + ".txt");
    if (row.before) {
      std::ofstream out(path, std::ios::binary);
      out << *row.before;
    }
    // Having nothing to cut is no error, not even when the file is missing.
    EXPECT_EQ(ws::cut_rr_tail(path.string(), row.tail), std::nullopt);
    // Checked apart from the content, because read() can't tell a missing file from an empty one.
    EXPECT_EQ(fs::exists(path), row.after.has_value());
    if (row.after) {
      EXPECT_EQ(read(path), *row.after);
    }
  }
}

// Works only because no handle is kept between calls: an open one would follow the renamed file,
// and the second line would land in rr.old.
TEST_F(RrFileTest, FileMovedAwayIsCreatedAgain) {
  const fs::path path = dir_ / "rr.txt";
  ws::append_rr_file({p3_example()}, path.string());
  fs::rename(path, dir_ / "rr.old");
  ws::append_rr_file({p3_example()}, path.string());
  EXPECT_EQ(read(path), ws::rr_file_line(p3_example()));
  EXPECT_EQ(read(dir_ / "rr.old"), ws::rr_file_line(p3_example()));
}

// The folder is not created on the way, and two passings give one warning, since the file is
// opened once for the whole list.
TEST_F(RrFileTest, MissingDirectoryOnlyWarns) {
  logs::Capture cap("warn");
  const std::string path = (dir_ / "no_such_dir" / "rr.txt").string();
  ws::append_rr_file({p3_example(), p3_example()}, path);
  EXPECT_FALSE(fs::exists(path));
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, logs::Level::Warn);
  EXPECT_EQ(recs[0].target, "common");
  EXPECT_TRUE(norvoc_testing::display_os_error_is(
      recs[0].message, fmt::format("Error appending RR passing to the {}, error: ", path),
      norvoc_testing::kPathNotFound));
}

// A folder can't be opened for appending, so this takes the text of a failed open, not that of a
// failed write. The cause after it is left unchecked.
TEST_F(RrFileTest, PathIsADirectoryOnlyWarns) {
  logs::Capture cap("warn");
  ws::append_rr_file({p3_example()}, dir_.string());
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_TRUE(cap.contains("Error appending RR passing to the " + dir_.string(), "common"));
}

TEST_F(RrFileTest, WriteFailureWarnsOncePerBatch) {
  // On Linux this device opens normally and then refuses every write with "no space left" (error
  // 28), which reaches the write failure without filling a disk.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  logs::Capture cap("warn");
  ws::append_rr_file({p3_example(), p3_example()}, "/dev/full");
  const auto recs = cap.find("Can't append to RR file /dev/full, error ", "common");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].message.find("(os error 28)"), std::string::npos) << recs[0].message;
}

// The path is UTF-8 text, as the program's arguments are; a folder named outside any ANSI
// code page (Cyrillic and an emoji) is created and written like any other.
TEST_F(RrFileTest, FolderNamedInAnyScript) {
  logs::Capture cap("warn");
  // A path built from a u8 literal is read as UTF-8 on every platform and converted to the native
  // form.
  const fs::path folder = dir_ / fs::path(u8"\u0413\u043E\u043D\u043A\u0430 \U0001F3C1");
  fs::create_directories(folder);
  // path_text is used here instead of string(), which on Windows converts to the ANSI code page
  // and can't express these characters.
  const std::string path = common::platform::path_text(folder / "rr.txt");
  ws::append_rr_file({p3_example()}, path);
  EXPECT_EQ(read(folder / "rr.txt"), ws::rr_file_line(p3_example()));
  EXPECT_TRUE(cap.records().empty());
}

#ifdef _WIN32
// Another program (a spreadsheet, say) holds the file open without letting others write: the
// warning names that cause in Windows' words, not errno's numbering read as a Windows code
// ("Invalid data (os error 13)"). The file is kept, and written again once it is released.
TEST_F(RrFileTest, FileHeldOpenByAnotherProgramWarnsWithTheCause) {
  logs::Capture cap("warn");
  const fs::path path = dir_ / "rr.txt";
  // Sharing only reading makes Windows refuse anyone else who opens the file for writing, until
  // the handle is closed. CREATE_NEW leaves the file empty.
  const HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ws::append_rr_file({p3_example()}, common::platform::path_text(path));
  // Released before the checks: a failed ASSERT leaves the test at once, and a handle still open
  // would keep TearDown from removing the folder.
  CloseHandle(holder);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(norvoc_testing::display_os_error_is(
      recs[0].message, fmt::format("Error appending RR passing to the {}, error: ", common::platform::path_text(path)),
      norvoc_testing::kSharingViolation));
  ws::append_rr_file({p3_example()}, common::platform::path_text(path));
  // Just one line: append_rr_file does not hold back the passing that failed.
  EXPECT_EQ(read(path), ws::rr_file_line(p3_example()));
}
#endif

}  // namespace
