/*
 * Checks the text that ws::udp_passing_text builds from a passing: the code or number, the time of
 * day and the decoder, each ended by a semicolon, or no text at all. The helper fills four fields
 * and leaves the rest of the passing at its defaults. One test runs a table of passings against
 * their expected texts, the other captures the log and checks which debug records such calls
 * leave.
 */
#include "ws/udp_text.hpp"

#include <gtest/gtest.h>

#include "logs/log.hpp"

namespace {

constexpr const char* kTime26 = "2024-05-01 12:34:56.789012";

p3::Passing with(std::optional<std::uint32_t> transponder, std::optional<std::string> code,
                 std::optional<std::string> time, std::optional<std::string> decoder) {
  p3::Passing p;
  p.transponder = transponder;
  p.tran_code = std::move(code);
  p.rtc_time = std::move(time);
  p.decoder_id = std::move(decoder);
  return p;
}

TEST(UdpPassingText, Table) {
  struct Row {
    const char* name;
    p3::Passing passing;
    // No value means the passing yields no text, which is different from a text with empty fields.
    std::optional<std::string> text;
  };
  // The time part is bytes 11 up to, but not including, 24 of rtc_time, so the 26 bytes of kTime26
  // give the 13 characters 12:34:56.7890 and the last two digits are dropped. A time of 19 or 20
  // bytes leaves the field empty but still gives a text; from 21 bytes on the time of day appears.
  const Row rows[] = {
      {"code_wins_over_number", with(4711, "AB-12", kTime26, "0A87E5"),
       "AB-12;12:34:56.7890;0A87E5;"},
      {"number_when_no_code", with(4711, std::nullopt, kTime26, "0A87E5"),
       "4711;12:34:56.7890;0A87E5;"},
      {"no_decoder", with(4711, "AB-12", kTime26, std::nullopt), "AB-12;12:34:56.7890;;"},
      {"transponder_zero", with(0, std::nullopt, kTime26, "D"), "0;12:34:56.7890;D;"},
      {"max_transponder", with(4294967295u, std::nullopt, kTime26, "D"),
       "4294967295;12:34:56.7890;D;"},
      {"empty_code_wins", with(4711, "", kTime26, "D"), ";12:34:56.7890;D;"},
      {"millis_23", with(1, std::nullopt, "2024-05-01 12:34:56.789", "D"), "1;12:34:56.789;D;"},
      {"whole_seconds_19", with(1, std::nullopt, "2024-05-01 12:34:56", "D"), "1;;D;"},
      {"length_20", with(1, std::nullopt, "2024-05-01T12:34:56Z", "D"), "1;;D;"},
      {"length_21", with(1, std::nullopt, "2024-05-01 12:34:56.7", "D"), "1;12:34:56.7;D;"},
      {"length_22", with(1, std::nullopt, "2024-05-01 12:34:56.78", "D"), "1;12:34:56.78;D;"},
      {"length_24", with(1, std::nullopt, "2024-05-01 12:34:56.7891", "D"),
       "1;12:34:56.7891;D;"},
      {"offset_text", with(1, std::nullopt, "2024-05-01T12:34:56.789+02:00", "D"),
       "1;12:34:56.789+;D;"},
      {"no_time", with(4711, "AB", std::nullopt, "D"), std::nullopt},
      {"no_codes", with(std::nullopt, std::nullopt, kTime26, "D"), std::nullopt},
      {"nothing", p3::Passing{}, std::nullopt},
      // a cut inside a two-byte character moves to the character's edge
      {"multibyte_end", with(1, std::nullopt, "2024-05-01 12:34:56.78\xC3\xA9xx", "D"),
       "1;12:34:56.78\xC3\xA9;D;"},
      {"multibyte_split_end", with(1, std::nullopt, "2024-05-01 12:34:56.789\xC3\xA9x", "D"),
       "1;12:34:56.789;D;"},
      {"multibyte_start", with(1, std::nullopt, "2024-05-01\xC3\xA9" "2:34:56.789", "D"),
       "1;2:34:56.789;D;"},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ws::udp_passing_text(row.passing), row.text);
  }
}

TEST(UdpPassingText, DebugRecords) {
  {
    logs::Capture cap("debug");
    EXPECT_TRUE(ws::udp_passing_text(with(4711, "AB", kTime26, "0A87E5")));
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_TRUE(cap.contains("Transponder and tans_code received in passing. Using trans_code",
                             "ws::udp_broadcast"));
  }
  {
    // Without a decoder no record is expected, although the passing has both a code and a number.
    logs::Capture cap("debug");
    EXPECT_TRUE(ws::udp_passing_text(with(4711, "AB", kTime26, std::nullopt)));
    EXPECT_TRUE(cap.records().empty());
  }
  // The first passing lacks a time, the second both code and number. Each gets its own capture, so
  // the count of one record holds per passing.
  for (const auto& p : {with(4711, "AB", std::nullopt, "D"),
                        with(std::nullopt, std::nullopt, kTime26, "D")}) {
    logs::Capture cap("debug");
    EXPECT_FALSE(ws::udp_passing_text(p));
    const auto recs = cap.records();
    // Ends the test on a wrong count, because the checks below index recs[0].
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "Invalid Passing received for UDP broadcaster");
    EXPECT_EQ(recs[0].target, "ws::udp_broadcast");
    EXPECT_EQ(recs[0].level, logs::Level::Debug);
  }
}

}  // namespace
