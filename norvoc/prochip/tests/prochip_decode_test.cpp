/*
 * Checks what the decoder makes of raw input: the acknowledgement text, the passings and the log
 * record. A table runs whole inputs through prochip_decode under either protocol. A second test
 * feeds one stream through a LineAssembler and prochip_decode_line, cut in two at each position,
 * and expects the result of the uncut call. The last test looks at how a single line is split into
 * its fields. The table compares passings as JSON texts, so a field that should be absent counts
 * as well.
 */
#include "norvoc/prochip/prochip_decode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "norvoc/text/line_assembler.hpp"

namespace norvoc::prochip {
namespace {

// The decoder takes a bool, which the table test derives as version == V1, so the numeric values
// of the enumerators don't matter.
enum Version { V2, V1 };

// Rows are filled by position, and log has a default so that most can leave it out; a new field
// belongs at the end.
struct Case {
  const char* name;
  std::string input;
  Version version;
  // The acknowledgements of all lines of the input, joined in order; empty when nothing is
  // answered.
  std::string reply;
  std::vector<std::string> passings;  // JSON texts
  // Empty means the log is not checked, not that it must stay silent. Must not be null: the test
  // reads its first character.
  const char* log = "";
};

// A V1 "Store" item: code, time of day, 12 bytes not read, date, one more byte.
const std::string kStoreItem = "0012345" + std::string(" 9:05:03.123") + std::string(12, 'x') + "230115" + "0";

class ProchipDecode : public ::testing::TestWithParam<Case> {};

TEST_P(ProchipDecode, ReadToRepliesAndPassings) {
  const Case& c = GetParam();
  // Set up before the decoder runs, so that the records of this call are caught.
  logs::Capture log("debug");
  const auto out = prochip_decode(c.version == V1, c.input);
  EXPECT_EQ(std::string(out.responses.begin(), out.responses.end()), c.reply);
  std::vector<std::string> got;
  for (const auto& p : out.passings) got.push_back(p3::passing_to_json_text(p));
  EXPECT_EQ(got, c.passings);
  if (*c.log) {
    EXPECT_TRUE(log.contains(c.log, "norvoc::prochip")) << c.log;
  }
}

// Row names become test names, so they must be unique and use only letters, digits and
// underscores. In the invalid UTF-8 row "D1@Passing@" takes 11 bytes and "c=" two more, which puts
// the bad byte at index 13; only that line is lost, the ping after it is still answered.
INSTANTIATE_TEST_SUITE_P(
    Table, ProchipDecode,
    ::testing::Values(
        Case{"empty", "", V2, "", {}},
        Case{"ping_v2", "D1@Ping@$\n", V2, "norvoc@AckPing@$\n", {}},
        Case{"ping_v1_ignores_items", "D1@Ping@x@5@$\n", V1, "norvoc@AckPing@$\n", {}},
        Case{"pong_v2", "D1@Pong@$\n", V2, "norvoc@AckPong@Version2.1@$\n", {}},
        Case{"pong_v1", "D1@Pong@$\n", V1, "norvoc@AckPong@$\n", {}},
        Case{"passing_without_id", "D1@Passing@$\n", V2, "D1@AckPassing@@$\n", {}},
        Case{"passing_id_without_items", "D1@Passing@17@$\n", V2, "D1@AckPassing@17@$\n", {}},
        Case{"passing_two_items",
             "D1@Passing@c=ABC|d=230115|t=10:20:30.123|h=5@c=XYZ|utc=0@42@$\n", V2, "D1@AckPassing@42@$\n",
             {R"({"msg":"Passing","passing_number":42,"rtc_time":"2023-01-15T10:20:30.123+00:00","hits":5,"tran_code":"ABC"})",
              R"({"msg":"Passing","passing_number":42,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"XYZ"})"}},
        Case{"dollar_items_left_out", "D1@Passing@$@c=A|utc=0@$@5@$\n", V2, "D1@AckPassing@5@$\n",
             {R"({"msg":"Passing","passing_number":5,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"}},
        Case{"acknowledged_without_a_usable_item", "D1@Passing@c=A@6@$\n", V2, "D1@AckPassing@6@$\n", {},
             "Incomplete passing record"},
        Case{"store_v1", "D1@Store@" + kStoreItem + "@9@$\n", V1, "D1@AckStore@9@$\n",
             {R"({"msg":"Passing","passing_number":9,"rtc_time":"2023-01-15T09:05:03.123+00:00","tran_code":"0012345"})"}},
        Case{"store_under_v2_unhandled", "D1@Store@" + kStoreItem + "@9@$\n", V2, "", {}, "Unhandled message"},
        Case{"passing_under_v1_unhandled", "D1@Passing@c=A|utc=0@5@$\n", V1, "", {}, "Unhandled message"},
        Case{"unknown_type", "D1@Hello@$\n", V2, "", {}, "Unhandled message"},
        Case{"type_is_case_sensitive", "D1@ping@$\n", V2, "", {}, "Unhandled message"},
        Case{"cr_lf", "D1@Passing@c=A|utc=0@5@$\r\n", V2, "D1@AckPassing@5@$\n",
             {R"({"msg":"Passing","passing_number":5,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"}},
        Case{"two_messages_in_one_read", "D1@Ping@$\nD2@Passing@c=A|utc=0@3@$\n", V2,
             "norvoc@AckPing@$\nD2@AckPassing@3@$\n",
             {R"({"msg":"Passing","passing_number":3,"rtc_time":"1970-01-01T00:00:00.000+00:00","tran_code":"A"})"}},
        Case{"invalid_utf8_in_one_of_two_lines", "D1@Passing@c=\xFF|utc=0@3@$\nD2@Ping@$\n", V2, "norvoc@AckPing@$\n",
             {}, "Message encoding error invalid utf-8 sequence of 1 bytes from index 13"},
        Case{"no_at_sign", "hello\n", V2, "", {}, "Message without @"},
        Case{"two_fields", "D1@Ping\n", V2, "", {}, "Message invalid number of fields 2"},
        Case{"lone_at_sign", "@\n", V2, "", {}, "Message invalid number of fields 2"},
        Case{"last_line_without_line_feed", "D1@Ping@$", V2, "norvoc@AckPing@$\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection's stream cut at every byte: the line assembler hands the decoder the same lines.
TEST(ProchipDecode, StreamCutAtEveryByteGivesTheSameResult) {
  // Mixes CR LF and bare LF ends, so some cuts fall between a CR and its LF. Passings come from
  // the second line only, A and B; the last one has just a "$" item and is acknowledged without
  // any.
  const std::string stream = "D1@Ping@$\r\nD1@Passing@c=A|d=230115|t=10:20:30.5@c=B|utc=0@3@$\r\n" +
                             std::string("D2@Pong@$\nD2@Passing@$@4@$\n");
  const auto whole = prochip_decode(false, stream);
  // Without this, two empty results would compare equal and the loop would prove nothing.
  ASSERT_EQ(whole.passings.size(), 2u);
  // Both ends are included: at 0 the first part is empty, at size() the second.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // A new assembler for each cut, so no unfinished line carries over; both parts must go through
    // the same one.
    text::LineAssembler lines("test");
    p3::DecoderOutput out;
    for (const auto& part : {stream.substr(0, cut), stream.substr(cut)}) {
      for (const auto& line : lines.feed(part)) prochip_decode_line(false, line, out);
    }
    EXPECT_EQ(out.responses, whole.responses) << "cut at " << cut;
    EXPECT_EQ(out.passings, whole.passings) << "cut at " << cut;
  }
}

TEST(ProchipMessage, FieldsOfALine) {
  // The field before the closing "$" is the id, and a "$" among the items is dropped, which leaves
  // a and b.
  const auto m = prochip_message("D1@Passing@a@$@b@42@$\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (ProchipMessage{"D1", "Passing", "42", {"a", "b"}}));
  // Three fields are the fewest accepted, and here the third is empty: there is no id and no item.
  const auto three = prochip_message("D1@Ping@");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (ProchipMessage{"D1", "Ping", std::nullopt, {}}));
}

}  // namespace
}  // namespace norvoc::prochip
