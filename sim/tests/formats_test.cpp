/*
 * Pins the exact text and frames the simulator sends for passings and status, by decoder type, and
 * the RFC 3339 text of its clock. The line builders are checked against literal text first; the
 * tests of the message functions then compare with those builders or with the p3 frames. A type
 * without a message must give an empty optional. Time texts are also parsed back, so that writer
 * and reader agree.
 */
#include "sim/formats.hpp"

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/sim_frames.hpp"
#include "sim/clock.hpp"

// Named, so that the using-directive below stays in this file in a unity batch.
namespace sim_formats_test {
namespace {

using namespace std::chrono;

std::string text(const std::optional<sim::Bytes>& b) {
  return b ? std::string(b->begin(), b->end()) : "<none>";
}

p3::Passing passing(std::string rtc) {
  p3::Passing p;
  p.decoder_id = "0A87E5";
  p.passing_number = 17;
  p.transponder = 123456;
  p.rtc_time = std::move(rtc);
  return p;
}

TEST(SimFormats, RrLine) {
  struct Row {
    const char* rtc;
    const char* date_time;
  };
  // The line keeps the local time as written and drops the offset. The fraction is cut, not
  // rounded, to three digits: .123456 becomes .123, and a missing one becomes .000.
  for (const auto& row : std::vector<Row>{
           {"2024-05-01T12:34:56.789123400+02:00", "2024-05-01;12:34:56.789"},
           {"2024-05-01T12:00:00+02:00", "2024-05-01;12:00:00.000"},
           {"2024-05-01T12:00:00.120-05:00", "2024-05-01;12:00:00.120"},
           {"2024-05-01T12:00:00.123456+00:00", "2024-05-01;12:00:00.123"},
       }) {
    EXPECT_EQ(sim::rr_passing_line(passing(row.rtc)),
              std::string("1;17;") + row.date_time + ";888;4;-52.778000;38cd1c;0;;;;;;;;0A87E5\r\n");
  }
  logs::Capture cap("warn");
  auto p = passing("soon");
  p.passing_number.reset();
  p.decoder_id.reset();
  // An unreadable time leaves the date and time fields empty but the line is still built; a
  // missing passing number becomes 0 and a missing decoder id an empty last field.
  EXPECT_EQ(sim::rr_passing_line(p), "1;0;;;888;4;-52.778000;38cd1c;0;;;;;;;;\r\n");
  EXPECT_TRUE(cap.contains("Unreadable passing time"));
}

TEST(SimFormats, VostokLines) {
  EXPECT_EQ(sim::vostok_passing_line(passing(""), milliseconds(1234)),
            "@\t101\t17\t123456\t1.234\t146\t40\t2\tx3DD3\r\n");
  EXPECT_EQ(sim::vostok_passing_line(p3::default_passing(), milliseconds(0)),
            "@\t101\t0\t0\t0.000\t146\t40\t2\tx3DD3\r\n");
  // Past 2^24 ms single precision rounds the milliseconds.
  EXPECT_EQ(sim::vostok_passing_line(p3::default_passing(), milliseconds(16777217)),
            "@\t101\t0\t0\t16777.217\t146\t40\t2\tx3DD3\r\n");
  EXPECT_EQ(sim::vostok_status_line(0), "#\t101\t795\t0\tx2985\t406.246\t85\t43\t2\tx67E7\r\n");
  // The largest 32-bit counter must print unsigned, not as -1.
  EXPECT_EQ(sim::vostok_status_line(4294967295u),
            "#\t101\t795\t4294967295\tx2985\t406.246\t85\t43\t2\tx67E7\r\n");
}

TEST(SimFormats, PassingMessageByDecoderType) {
  logs::Capture cap("debug");
  const auto p = passing("2024-05-01T12:00:00+02:00");
  EXPECT_EQ(sim::passing_message(p, sim::SimDecoderType::AMB, milliseconds(5)),
            p3::p3_passing_frame(p));
  const auto rr = text(sim::passing_message(p, sim::SimDecoderType::RR, milliseconds(5)));
  EXPECT_EQ(rr, sim::rr_passing_line(p));
  EXPECT_TRUE(cap.contains(">>> " + rr, "norvoc_sim"));
  // The Vostok time comes from the elapsed argument, 5 ms giving 0.005, and not from the passing's
  // rtc_time.
  EXPECT_EQ(text(sim::passing_message(p, sim::SimDecoderType::Vostok, milliseconds(5))),
            "@\t101\t17\t123456\t0.005\t146\t40\t2\tx3DD3\r\n");
  // RRUsbBox has no passing format: the result is empty and the reason goes to the log.
  EXPECT_FALSE(sim::passing_message(p, sim::SimDecoderType::RRUsbBox, milliseconds(5)));
  EXPECT_TRUE(cap.contains("Invalid dcoder type", "norvoc_sim"));
}

TEST(SimFormats, StatusMessages) {
  EXPECT_EQ(sim::status_message(sim::SimDecoderType::AMB, "0A87E5", 3), p3::p3_status_frame("0A87E5"));
  EXPECT_EQ(text(sim::status_message(sim::SimDecoderType::Vostok, "0A87E5", 3)),
            sim::vostok_status_line(3));
  EXPECT_FALSE(sim::status_message(sim::SimDecoderType::RR, "0A87E5", 0));
  EXPECT_FALSE(sim::status_message(sim::SimDecoderType::RRUsbBox, "0A87E5", 0));
}

TEST(SimFormats, Rfc3339Text) {
  const auto base = system_clock::time_point(seconds(1714566896));  // 2024-05-01T12:34:56Z
  struct Row {
    system_clock::duration extra;
    std::int64_t offset;
    const char* text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, as few as hold the value. The offset shifts the clock
  // time too: 19800 s is 5 h 30 min, so 12:34:56 becomes 18:04:56+05:30.
  for (const auto& row : std::vector<Row>{
           {{}, 7200, "2024-05-01T14:34:56+02:00"},
           {{}, 0, "2024-05-01T12:34:56+00:00"},
           {{}, -18000, "2024-05-01T07:34:56-05:00"},
           {{}, 19800, "2024-05-01T18:04:56+05:30"},
           {milliseconds(789), 0, "2024-05-01T12:34:56.789+00:00"},
           {microseconds(789123), 0, "2024-05-01T12:34:56.789123+00:00"},
           {nanoseconds(789123400), 0, "2024-05-01T12:34:56.789123400+00:00"},
           {milliseconds(500), -3600, "2024-05-01T11:34:56.500-01:00"},
       }) {
    const auto at = base + duration_cast<system_clock::duration>(row.extra);
    EXPECT_EQ(sim::rfc3339_text(at, row.offset), row.text);
    // Parsing gives whole microseconds, so the 400 ns of the nine-digit row are cut on both sides.
    EXPECT_EQ(p3::rfc3339_to_unix_micros(row.text),
              duration_cast<microseconds>(at.time_since_epoch()).count());
  }
  EXPECT_EQ(sim::rfc3339_text(system_clock::time_point{}, 0), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace sim_formats_test
