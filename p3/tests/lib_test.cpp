// The stream processor: frames cut anywhere, junk, requests and replies, the pending cap.

#include "p3/lib.hpp"

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/crc.hpp"
#include "p3/msg_passing.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

using p3::test::concat;
using p3::test::frame;
using p3::test::hex;
using p3::test::raw_frame;
using p3::test::to_hex;
using Bytes = std::vector<std::uint8_t>;

// 2023-11-14 22:13:20 UTC in microseconds. Its little-endian bytes are the 00 40 1E 18 24 0A 06 00
// seen in the frames below.
constexpr std::int64_t kNow = 1'700'000'000'000'000;

// The fixed clock makes time replies the same on every run, so they can be compared byte for byte.
p3::P3Stream make_stream(std::optional<std::string> decoder_id = std::nullopt) {
  p3::P3Stream s;
  s.decoder_id = std::move(decoder_id);
  s.time_source = [] { return kNow; };
  return s;
}

// Writes the value low byte first, as the wire has it: 4711 is 0x1267 and gives "67 12 00 00".
std::string u32_hex(std::uint32_t v) {
  return fmt::format("{:02X} {:02X} {:02X} {:02X}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                     v >> 24);
}

// A passing frame as a decoder sends it.
Bytes passing_frame(std::uint32_t number, std::uint32_t transponder) {
  // Everything but number and transponder is fixed and must agree with passing_json: 6A 00 is
  // strength 106, 32 00 is 50 hits, and the zero flags make all four booleans false.
  return frame(0x0001, "01 04 " + u32_hex(number) + " 03 04 " + u32_hex(transponder) +
                           " 04 08 00 40 1E 18 24 0A 06 00 05 02 6A 00 06 02 32 00 08 02 00 00"
                           " 81 04 E5 87 0A 00");
}

// The texts are compared as strings, so key order and number format count, such as 106.0 for the
// strength. Doubled braces stand for single ones in the format string.
std::string passing_json(std::uint32_t number, std::uint32_t transponder) {
  return fmt::format(
      R"({{"msg":"PASSING","decoder_id":"0A87E5","passing_number":{},"transponder":{},)"
      R"("rtc_time":"2023-11-14 22:13:20","strength":106.0,"hits":50,"low_battery":false,)"
      R"("resend":false,"modified":false,"gps_locked":false}})",
      number, transponder);
}

// A passing number whose frame has an escaped byte inside its CRC.
std::uint32_t number_with_escaped_crc() {
  // The search works on the unescaped frame, where the CRC is at offsets 4 and 5. On the wire an
  // escape would shift the bytes after it. Values 8D to 8F are the ones that need escaping.
  for (std::uint32_t n = 1;; ++n) {
    const auto raw = p3::unescape_frame(passing_frame(n, 1000));
    if (raw[4] >= 0x8D && raw[4] <= 0x8F) return n;
    if (raw[5] >= 0x8D && raw[5] <= 0x8F) return n;
  }
}

struct Result {
  std::vector<std::string> passings;
  Bytes responses;
  std::size_t messages = 0;
};

// Feeds the reads to one stream in order and gathers what all calls returned, so a stream cut into
// many reads can be compared with the same stream read whole.
Result run(p3::P3Stream& s, const std::vector<Bytes>& reads) {
  Result r;
  for (const auto& b : reads) {
    auto out = p3::process_p3_stream(s, b);
    for (const auto& p : out.passings) r.passings.push_back(p3::passing_to_json_text(p));
    r.responses.insert(r.responses.end(), out.responses.begin(), out.responses.end());
    // The stream keeps only the messages of the latest call, so they must be counted after every
    // read.
    r.messages += s.messages.size();
  }
  return r;
}

struct StreamCase {
  std::string name;
  Bytes bytes;
  std::vector<std::string> passings;
  Bytes responses;
  std::size_t messages = 0;
};

// One table serves both the whole-read and the split tests, so a new row is also tried at every
// cut position.
std::vector<StreamCase> stream_cases() {
  const std::uint32_t esc_crc = number_with_escaped_crc();
  auto bad_crc = passing_frame(7, 7);
  bad_crc[4] ^= 0x01;
  // A field with LEN 0 asks for that value. This is what makes these two frames requests, while
  // version_record carries data under the same TOR.
  const Bytes version_request = frame(0x0003, "01 00");
  const Bytes time_request = frame(0x0024, "01 00");
  const Bytes status = frame(0x0002, "01 02 28 00 0C 01 78 81 04 E5 87 0A 00");
  const Bytes version_record = frame(0x0003, "01 01 10 02 03 41 42 43");
  Bytes truncated = passing_frame(5, 5);
  // Cutting six bytes removes the end byte and most of the decoder id. The next start byte then
  // arrives inside an open frame, and the reader must begin again there.
  truncated.resize(truncated.size() - 6);
  // Replies must come in the order of the requests, even with passings between them. 142 is 0x8E
  // and 0x8F8E8D holds all three special values, so those fields are escaped on the wire.
  return {
      {"one passing", passing_frame(1, 4711), {passing_json(1, 4711)}, {}},
      {"two passings in one read", concat({passing_frame(1, 10), passing_frame(2, 20)}),
       {passing_json(1, 10), passing_json(2, 20)}, {}},
      {"junk before a frame", concat({hex("5A 58 31 5A 50 54"), passing_frame(3, 30)}),
       {passing_json(3, 30)}, {}},
      {"junk frame tail before a frame", concat({hex("00 12 34 8F"), passing_frame(3, 30)}),
       {passing_json(3, 30)}, {}},
      {"truncated frame before a frame", concat({truncated, passing_frame(4, 40)}),
       {passing_json(4, 40)}, {}},
      {"escaped byte in the CRC", passing_frame(esc_crc, 1000), {passing_json(esc_crc, 1000)}, {}},
      {"escaped bytes in fields", passing_frame(142, 0x8F8E8D), {passing_json(142, 0x8F8E8D)}, {}},
      {"bad CRC dropped, next frame read", concat({bad_crc, passing_frame(8, 8)}),
       {passing_json(8, 8)}, {}},
      {"version and time requests in one read", concat({version_request, time_request}), {},
       concat({p3::version_reply_frame(std::nullopt), p3::time_reply_frame(std::nullopt, kNow)})},
      {"requests between passings",
       concat({passing_frame(1, 1), time_request, passing_frame(2, 2), version_request}),
       {passing_json(1, 1), passing_json(2, 2)},
       concat({p3::time_reply_frame(std::nullopt, kNow), p3::version_reply_frame(std::nullopt)})},
      {"status and version records kept", concat({status, version_record}), {}, {}, 2},
  };
}

TEST(Stream, WholeReads) {
  for (const auto& c : stream_cases()) {
    // Each case needs its own stream, because pending bytes carry over from one call to the next.
    auto s = make_stream();
    const auto r = run(s, {c.bytes});
    EXPECT_EQ(r.passings, c.passings) << c.name;
    EXPECT_EQ(to_hex(r.responses), to_hex(c.responses)) << c.name;
    EXPECT_EQ(r.messages, c.messages) << c.name;
    EXPECT_TRUE(s.pending.empty()) << c.name;
  }
}

// Every stream cut at every byte position into two reads, and fed one byte at a time, gives
// the same passings and replies.
TEST(Stream, EverySplit) {
  for (const auto& c : stream_cases()) {
    // The cut runs from 0 to the full size inclusive, so an empty first read and an empty second
    // read are covered too.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      auto s = make_stream();
      const Bytes a(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      const Bytes b(c.bytes.begin() + static_cast<std::ptrdiff_t>(cut), c.bytes.end());
      const auto r = run(s, {a, b});
      ASSERT_EQ(r.passings, c.passings) << c.name << " cut at " << cut;
      ASSERT_EQ(to_hex(r.responses), to_hex(c.responses)) << c.name << " cut at " << cut;
      ASSERT_EQ(r.messages, c.messages) << c.name << " cut at " << cut;
      ASSERT_TRUE(s.pending.empty()) << c.name << " cut at " << cut;
    }
    // With single-byte reads an escape byte and its partner always arrive in different calls.
    std::vector<Bytes> singles;
    for (auto byte : c.bytes) singles.push_back({byte});
    auto s = make_stream();
    const auto r = run(s, singles);
    EXPECT_EQ(r.passings, c.passings) << c.name << " byte by byte";
    EXPECT_EQ(to_hex(r.responses), to_hex(c.responses)) << c.name << " byte by byte";
  }
}

TEST(Stream, SplitFrameIsPending) {
  auto s = make_stream();
  const auto f = passing_frame(1, 2);
  // Twenty bytes include the start byte but not the end byte, so the frame cannot be decoded yet.
  const Bytes a(f.begin(), f.begin() + 20);
  const Bytes b(f.begin() + 20, f.end());
  auto out = p3::process_p3_stream(s, a);
  EXPECT_TRUE(out.passings.empty());
  // The partial frame is kept exactly as received, still escaped; it is decoded only when the rest
  // has arrived.
  EXPECT_EQ(s.pending, a);
  out = p3::process_p3_stream(s, b);
  ASSERT_EQ(out.passings.size(), 1u);
  EXPECT_TRUE(s.pending.empty());
}

// Bytes after the last frame are worth keeping only from a start byte on, since nothing else can
// become a frame.
TEST(Stream, LeftoverWithoutStartByteDropped) {
  auto s = make_stream();
  p3::process_p3_stream(s, concat({passing_frame(1, 2), hex("01 02 03")}));
  EXPECT_TRUE(s.pending.empty());
}

// The caller has to take the messages before the next call. A call clears the list even when its
// own data yields only passings.
TEST(Stream, MessagesEmptiedEachCall) {
  auto s = make_stream();
  p3::process_p3_stream(s, frame(0x0002, "01 02 28 00"));
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].tor, 0x0002);
  p3::process_p3_stream(s, passing_frame(1, 1));
  EXPECT_TRUE(s.messages.empty());
}

TEST(Stream, PassingSpecialCases) {
  auto s = make_stream();
  // A LEN 0 field does not make a passing a request; a dropped field list leaves msg only.
  const auto out = p3::process_p3_stream(
      s, concat({frame(0x0001, "03 04 01 00 00 00 0A 00"),
                 frame(0x0001, "03 04 01 00 00 00 05 09 01")}));
  ASSERT_EQ(out.passings.size(), 2u);
  EXPECT_EQ(out.passings[0].transponder, 1u);
  // The second frame claims nine bytes for field 05 and has fewer. Its whole field list is
  // dropped, including the good transponder, yet it still counts as a passing.
  EXPECT_EQ(out.passings[1], p3::default_passing());
  EXPECT_TRUE(out.responses.empty());
}

// The TOR and an empty field decide how a message is handled. Each row expects one log record with
// a given level and target, and only the version and time requests are answered.
TEST(Stream, RequestsAndNotifications) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> decoder_id;
    Bytes responses;
    const char* text;
    logs::Level level;
    const char* target;
  };
  // The TOR of an unhandled request is logged in lower-case hex without a prefix, so 0x2A reads
  // "2a". The resend rows differ in their decoder id as well as in their fields: without an id the
  // request falls through to the general warning.
  const Case cases[] = {
      {"version request", frame(0x0003, "01 00"), std::nullopt,
       p3::version_reply_frame(std::nullopt), "Creating response version", logs::Level::Debug, "p3"},
      {"version request with id", frame(0x0003, "01 00"), "0A87E5",
       p3::version_reply_frame(std::string("0A87E5")), "Creating response version",
       logs::Level::Debug, "p3"},
      {"time request", frame(0x0024, "01 00"), std::nullopt,
       hex("8E 02 00 00 AB C5 00 00 24 00 01 08 00 40 1E 18 24 0A 06 00 8F"),
       "Creating response time", logs::Level::Debug, "p3"},
      {"time request with id", frame(0x0024, "01 00"), "0A87E5",
       hex("8E 02 00 00 F8 56 00 00 24 00 01 08 00 40 1E 18 24 0A 06 00 81 04 E5 87 0A 00 8F"),
       "Creating response time", logs::Level::Debug, "p3"},
      {"resend without id", frame(0x0004, "01 04 01 00 00 00"), std::nullopt, {},
       "Other message WITH response TOR 4", logs::Level::Warn, "p3"},
      {"resend with id", frame(0x0004, ""), "0A87E5", {}, "ResendPassing received",
       logs::Level::Debug, "p3"},
      {"unknown request", frame(0x002A, "01 00"), std::nullopt, {},
       "Other message WITH response TOR 2a", logs::Level::Warn, "p3"},
      {"status request", frame(0x0002, "01 00"), std::nullopt, {}, "Decoder status {}",
       logs::Level::Info, "p3::msg_other"},
      {"first contact", frame(0x0045, "01 04 67 12 00 00 02 00"), std::nullopt, {},
       R"(First Contact {"transponder":4711})", logs::Level::Info, "p3::msg_other"},
      {"decoder error", frame(0xFFFF, "01 02 03 00 03 00"), std::nullopt, {},
       "Error received from decoder [3] ", logs::Level::Warn, "p3::msg_other"},
  };
  for (const auto& c : cases) {
    logs::Capture cap("debug");
    auto s = make_stream(c.decoder_id);
    const auto out = p3::process_p3_stream(s, c.bytes);
    EXPECT_EQ(to_hex(out.responses), to_hex(c.responses)) << c.name;
    const auto recs = cap.find(c.text, c.target);
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].message, c.text) << c.name;
    EXPECT_EQ(recs[0].level, c.level) << c.name;
    // Messages with an empty field are dealt with inside the call and are not handed on in
    // s.messages.
    EXPECT_TRUE(s.messages.empty()) << c.name;
  }
}

// These carry the TORs of the first contact, error and time rows above but have no empty field.
// They must vanish without a reply, a stored message or any record at info level or above.
TEST(Stream, NotificationsWithoutEmptyFieldAreDropped) {
  logs::Capture cap("info");
  auto s = make_stream();
  const auto out = p3::process_p3_stream(
      s, concat({frame(0x0045, "01 04 67 12 00 00"), frame(0xFFFF, "01 02 03 00"),
                 frame(0x0024, "01 08 00 00 00 00 00 00 00 00")}));
  EXPECT_TRUE(out.passings.empty());
  EXPECT_TRUE(out.responses.empty());
  EXPECT_TRUE(s.messages.empty());
  EXPECT_TRUE(cap.records().empty());
}

TEST(Stream, DebugTexts) {
  logs::Capture cap("debug");
  auto s = make_stream();
  p3::process_p3_stream(s, concat({passing_frame(1, 1), frame(0x0024, "01 00")}));
  EXPECT_TRUE(cap.contains("TOR: 1", "p3"));
  EXPECT_TRUE(cap.contains("TOR: 36", "p3"));
  // The TOR of a time request is logged both in decimal and in hex, as 36 and as 0x24.
  EXPECT_TRUE(cap.contains("TOR: 0x24", "p3"));
  // A passing frame is dumped twice.
  EXPECT_EQ(cap.find(">>> " + p3::hex_list(passing_frame(1, 1)), "p3::helpers").size(), 2u);
}

// A start byte without an end byte must not let the buffer grow for ever. The limit is tested
// after every read, not just at the end.
TEST(Stream, PendingIsCapped) {
  logs::Capture cap("warn");
  auto s = make_stream();
  // A start byte and then never an end byte, in 1 KiB reads.
  Bytes chunk(1024, 0x41);
  p3::process_p3_stream(s, Bytes{0x8E});
  // One start byte and 64 chunks of 1024 make 65,537 bytes, one over the 65,536 limit. The
  // remaining chunks arrive after the drop and hold no start byte.
  for (int i = 0; i < 70; ++i) {
    p3::process_p3_stream(s, chunk);
    ASSERT_LE(s.pending.size(), p3::kMaxPendingBytes);
  }
  EXPECT_TRUE(cap.contains("exceeds 65536 bytes", "p3"));
  // One oversized frame gives one warning; the later chunks of the same frame must not repeat it.
  EXPECT_EQ(cap.records().size(), 1u);
  // The rest of the oversized frame is skipped up to the next start byte.
  const auto out =
      p3::process_p3_stream(s, concat({Bytes(100, 0x42), hex("8F"), passing_frame(9, 9)}));
  // The 0x42 bytes and the stray end byte belong to the dropped frame, so only passing 9 comes
  // out.
  ASSERT_EQ(out.passings.size(), 1u);
  EXPECT_EQ(out.passings[0].passing_number, 9u);
  EXPECT_TRUE(s.pending.empty());
}

TEST(Stream, OversizedFrameInOneRead) {
  logs::Capture cap("warn");
  auto s = make_stream();
  Bytes big = {0x8E};
  // The limit must also hold when a single read brings far more than 65,536 bytes at once, and the
  // stream must still read the next frame.
  big.resize(200'000, 0x41);
  auto out = p3::process_p3_stream(s, big);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(cap.contains("exceeds 65536 bytes", "p3"));
  out = p3::process_p3_stream(s, concat({hex("41 41 8F"), passing_frame(1, 1)}));
  EXPECT_EQ(out.passings.size(), 1u);
}

TEST(Stream, FrameAtTheCapIsKept) {
  auto s = make_stream();
  // A long field with 4-byte LEN so that the frame is just under the cap.
  const std::size_t data_len = p3::kMaxPendingBytes - 10 - 5 - 1 - 100;
  // Flag 0x01 selects 4-byte lengths, needed for a field of 65,420 bytes. The end byte is left off
  // here because the field is still to be appended.
  Bytes raw = raw_frame(0x0001, "", 0x01, 2, false);
  raw.push_back(0x0A);
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>((data_len >> (8 * i)) & 0xFF));
  raw.insert(raw.end(), data_len, 0x41);
  // The frame is now 10 + 5 + 65,420 + 1 = 65,436 bytes long. The remaining 100 bytes leave room
  // for escapes in the header.
  raw.push_back(0x8F);
  raw[4] = raw[5] = 0;
  // The CRC covers the whole unescaped frame with its end byte, so it is computed after the last
  // append and stored before escaping.
  const std::uint16_t crc = p3::p3_crc16(raw);
  raw[4] = static_cast<std::uint8_t>(crc & 0xFF);
  raw[5] = static_cast<std::uint8_t>(crc >> 8);
  const Bytes f = p3::escape_frame(raw);
  std::vector<p3::Passing> got;
  for (std::size_t pos = 0; pos < f.size(); pos += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, f.size() - pos);
    // The last read is shorter than 1024 bytes, so the span takes n and does not run past the end
    // of the frame.
    auto out = p3::process_p3_stream(s, std::span<const std::uint8_t>(f.data() + pos, n));
    got.insert(got.end(), out.passings.begin(), out.passings.end());
  }
  ASSERT_EQ(got.size(), 1u);
  // The field must come back at its full length, which shows that the 255-byte limit of short
  // lengths does not apply to it.
  EXPECT_EQ(got[0].tran_code->size(), data_len);
}

// A read of zero bytes is valid and simply gives nothing.
TEST(Stream, EmptyRead) {
  auto s = make_stream();
  const auto out = p3::process_p3_stream(s, {});
  EXPECT_TRUE(out.passings.empty());
  EXPECT_TRUE(out.responses.empty());
}

}  // namespace

namespace {

// Lost bytes are logged under two texts. Those in front of a start byte are skipped, and those
// with no start byte after them are dropped. Both records give the count and the bytes.
TEST(Stream, SkippedBytesAreLogged) {
  logs::Capture cap("debug");
  auto s = make_stream();
  const auto out = p3::process_p3_stream(s, concat({hex("5A 58 31"), passing_frame(1, 1), hex("01 02")}));
  EXPECT_EQ(out.passings.size(), 1u);
  EXPECT_TRUE(cap.contains("Skipping 3 bytes before a start byte: >>> [5A, 58, 31]", "p3"));
  EXPECT_TRUE(cap.contains("Dropping 2 bytes without a start byte: >>> [01, 02]", "p3"));
}

}  // namespace
