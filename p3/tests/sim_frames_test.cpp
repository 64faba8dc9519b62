/*
 * Checks the frames a simulator sends, first against known bytes and then field by field. Two
 * local helpers undo the escaping and split a frame into tag and data pairs, so these checks do
 * not depend on the program's own parser. The last test does use that parser: it joins a status
 * and a passing frame and cuts the stream at every position. Further tests cover the RFC 3339 time
 * reader whose result ends up in the passing frame.
 */
#include "p3/sim_frames.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using p3::test::hex;

// Sets no flags, yet the golden frame built from it has 08 00 in field 0x08: the gps bit comes
// from having a readable time.
p3::Passing example_passing() {
  p3::Passing p;
  p.decoder_id = "0A87E5";
  p.passing_number = 1;
  p.transponder = 123456;
  p.rtc_time = "2025-01-01T12:00:00+00:00";
  p.strength = 300.0;
  p.hits = 100;
  return p;
}

TEST(SimFrames, GoldenFrames) {
  EXPECT_EQ(p3::p3_status_frame(std::string("0A87E5")),
            hex("8E 02 00 00 89 B9 00 00 02 00 01 02 01 00 07 02 32 00 0C 01 78 81 04 E5 87 0A 00 8F"));
  EXPECT_EQ(p3::p3_network_settings_frame({192, 168, 1, 100}, std::string("0A87E5")),
            hex("8E 02 42 00 23 92 00 00 16 00 08 04 64 01 A8 C0 81 04 E5 87 0A 00 8F"));
  EXPECT_EQ(p3::p3_passing_frame(example_passing()),
            hex("8E 02 00 00 34 63 00 00 01 00 81 04 E5 87 0A 00 01 04 01 00 00 00 03 04 40 E2 01 "
                "00 04 08 00 10 F8 C8 A3 2A 06 00 05 02 2C 01 06 02 64 00 08 02 08 00 8F"));
}

// The fields of an unescaped frame body (after the 10-byte header, before the end byte).
std::vector<std::pair<std::uint8_t, Bytes>> fields_of(const Bytes& escaped) {
  Bytes f;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // Turns a pair such as 8D AE back into 8E. The bounds test keeps a lone 8D at the very end
    // from reading past the buffer.
    if (escaped[i] == 0x8D && i + 1 < escaped.size()) {
      f.push_back(static_cast<std::uint8_t>(escaped[++i] - 0x20));
    } else {
      f.push_back(escaped[i]);
    }
  }
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  std::size_t pos = 10;
  // Stops before the end byte, so that 8F is not taken for a tag. The frame has to be complete and
  // well formed, as the length byte is used without comparing it to the remaining size.
  while (pos + 1 < f.size() - 1) {
    const std::uint8_t tof = f[pos];
    const std::uint8_t len = f[pos + 1];
    out.emplace_back(tof, Bytes(f.begin() + pos + 2, f.begin() + pos + 2 + len));
    pos += 2 + len;
  }
  return out;
}

// Returns the data of the first field with this tag. The three-byte marker keeps a missing field
// apart from one that is present but empty, a difference the tests below rely on.
Bytes field_data(const Bytes& frame, std::uint8_t tof) {
  for (auto& [t, d] : fields_of(frame)) {
    if (t == tof) return d;
  }
  return {0xEE, 0xEE, 0xEE};  // marker: no such field
}

TEST(SimFrames, PassingFieldEdgeCases) {
  auto p = example_passing();
  // Only the low 32 bits fit into the field, so 2^32 + 5 is sent as 5.
  p.passing_number = (1ULL << 32) + 5;
  EXPECT_EQ(field_data(p3::p3_passing_frame(p), 0x01), hex("05000000"));

  struct StrengthRow {
    double in;
    Bytes out;
  };
  // Strength is cut to a whole number and held within 0 to 65535: 12.9 gives 12, 70000 and
  // infinity give FFFF, and negative values and NaN give 0.
  for (const auto& row : std::vector<StrengthRow>{{70000.0, hex("FFFF")},
                                                  {-3.0, hex("0000")},
                                                  {12.9, hex("0C00")},
                                                  {std::nan(""), hex("0000")},
                                                  {std::numeric_limits<double>::infinity(), hex("FFFF")}}) {
    p.strength = row.in;
    EXPECT_EQ(field_data(p3::p3_passing_frame(p), 0x05), row.out) << row.in;
  }

  p = example_passing();
  // Without a time, field 0x04 is missing altogether, while the flags field stays and loses its
  // gps bit.
  p.rtc_time.reset();
  auto frame = p3::p3_passing_frame(p);
  EXPECT_EQ(field_data(frame, 0x08), hex("0000"));
  EXPECT_EQ(field_data(frame, 0x04), hex("EEEEEE"));

  p = example_passing();
  // 14:00 at +02:00 is 12:00 UTC, so the bytes equal those of the golden frame.
  p.rtc_time = "2025-01-01T14:00:00+02:00";
  EXPECT_EQ(field_data(p3::p3_passing_frame(p), 0x04), hex("0010F8C8A32A0600"));

  p.decoder_id = "+0a87e5";
  EXPECT_EQ(field_data(p3::p3_passing_frame(p), 0x81), hex("E5870A00"));
  p.decoder_id = "";
  EXPECT_EQ(field_data(p3::p3_passing_frame(p), 0x81), hex("EEEEEE"));
}

TEST(SimFrames, TransponderNeedingEscapeIsEscaped) {
  auto p = p3::default_passing();
  p.transponder = 142;
  const auto frame = p3::p3_passing_frame(p);
  // The length byte stays 04 although five bytes follow, because it counts the data before
  // escaping.
  const Bytes escaped = hex("03 04 8D AE 00 00 00");
  EXPECT_NE(std::search(frame.begin(), frame.end(), escaped.begin(), escaped.end()), frame.end());
  EXPECT_EQ(field_data(frame, 0x03), hex("8E000000"));
}

TEST(SimFrames, TranCode) {
  logs::Capture cap("debug");
  auto p = p3::default_passing();
  p.tran_code = "";
  // An empty code still writes a field of length 0, where an unset one would return the marker.
  EXPECT_EQ(field_data(p3::p3_passing_frame(p), 0x0A), Bytes{});
  EXPECT_FALSE(cap.contains("Trans code longer"));

  // The length is a single byte, so 300 characters are cut to 255 and the cut is logged.
  p.tran_code = std::string(300, 'x');
  EXPECT_EQ(field_data(p3::p3_passing_frame(p), 0x0A), Bytes(255, 'x'));
  EXPECT_TRUE(cap.contains("Trans code longer than 255 not supported yet. Substracting to 255 chars",
                           "p3::msg_passing"));
}

TEST(SimFrames, UnreadableTimeIsLoggedAndLeftOut) {
  logs::Capture cap("debug");
  auto p = example_passing();
  p.rtc_time = "yesterday";
  // A bad time costs just the time field and the gps bit; the transponder and the rest of the
  // frame are still sent.
  const auto frame = p3::p3_passing_frame(p);
  EXPECT_EQ(field_data(frame, 0x04), hex("EEEEEE"));
  EXPECT_EQ(field_data(frame, 0x08), hex("0000"));
  EXPECT_EQ(field_data(frame, 0x03), hex("40E20100"));
  EXPECT_TRUE(cap.contains("Invalid date format of yesterday", "p3::msg_passing"));
}

TEST(SimFrames, Rfc3339) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> micros;
  };
  // Offsets are subtracted, so 07:00 at -05:00 is 12:00 UTC. Fractions beyond microseconds are
  // cut, not rounded: .123456789 ends in 123456. Times before 1970 are negative. The rejected rows
  // include a day missing from a non-leap year, hour 24, no offset, a dot without digits, an
  // offset without a colon and a trailing space.
  const std::vector<Row> rows = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00+00:00", 0},
      {"1970-01-01t01:00:00z", 3600000000},
      {"2025-01-01T12:00:00+00:00", 1735732800000000},
      {"2025-01-01T14:00:00+02:00", 1735732800000000},
      {"2025-01-01T07:00:00-05:00", 1735732800000000},
      {"2025-01-01T12:00:00.5+00:00", 1735732800500000},
      {"2025-01-01T12:00:00.123456789+00:00", 1735732800123456},
      {"1969-12-31T23:59:59Z", -1000000},
      {"2024-02-29T00:00:00Z", 1709164800000000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T12:00:00", std::nullopt},
      {"2025-01-01T12:00:00.Z", std::nullopt},
      {"2025-01-01T12:00:00+0200", std::nullopt},
      {"2025-01-01T12:00:00Z ", std::nullopt},
      {"2025-01-01 12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(p3::rfc3339_to_unix_micros(row.text), row.micros) << row.text;
  }
}

}  // namespace

#include "p3/lib.hpp"

namespace {

// What the simulator writes must read back through the converters' stream parser, cut anywhere.
TEST(SimFrames, ReadBackByTheStreamParserAtEverySplit) {
  auto p = example_passing();
  p.transponder = 142;  // needs escaping
  p.tran_code = "x-1";
  p.rtc_time = "2025-01-01T14:00:00.250+02:00";
  Bytes stream = p3::p3_status_frame(std::string("0A87E5"));
  const auto frame = p3::p3_passing_frame(p);
  stream.insert(stream.end(), frame.begin(), frame.end());
  // Includes both ends, so one of the two calls also gets an empty piece. Other cuts fall inside
  // the header or between 8D and the byte it escapes.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // A new stream for each cut, since it carries the unfinished bytes from the first call to the
    // second.
    p3::P3Stream s;
    auto first = p3::process_p3_stream(s, std::span(stream).first(cut));
    // Noted before the second call, because the status may arrive in either half and the messages
    // are looked at again only after that call.
    const auto status_seen = !s.messages.empty();
    auto second = p3::process_p3_stream(s, std::span(stream).subspan(cut));
    const auto passings = first.passings.size() + second.passings.size();
    ASSERT_EQ(passings, 1u) << cut;
    // The single passing is returned by whichever call completed its frame.
    const auto& got = first.passings.empty() ? second.passings[0] : first.passings[0];
    EXPECT_EQ(got.passing_number, 1u);
    EXPECT_EQ(got.transponder, 142u);
    EXPECT_EQ(got.tran_code, "x-1");
    EXPECT_EQ(got.hits, 100u);
    EXPECT_EQ(got.strength, 300.0);
    EXPECT_EQ(got.gps_locked, true);
    EXPECT_TRUE(got.rtc_time.has_value());
    EXPECT_TRUE(status_seen || !s.messages.empty()) << cut;
  }
}

}  // namespace
