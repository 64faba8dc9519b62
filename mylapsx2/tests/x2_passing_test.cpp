#include "mylapsx2/x2_passing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "logs/log.hpp"
#include "mylapsx2/tests/x2_test_support.hpp"

namespace mylapsx2 {
namespace {

using testing::Harness;

TEST(X2Passing, OffsetTexts) {
  const struct {
    std::int32_t seconds;
    const char* text;
  } cases[] = {
      {0, "+00:00"},       {900, "+00:15"},        {3600, "+01:00"},      {20700, "+05:45"},
      {85500, "+23:45"},   {86399, "+23:59:59"},   {3605, "+01:00:05"},   {-1800, "-00:30"},
      {-3600, "-01:00"},   {-86399, "-23:59:59"},  {-45, "-00:00:45"},
  };
  for (const auto& c : cases) EXPECT_EQ(offset_text(c.seconds), c.text) << c.seconds;
}

TEST(X2Passing, OneDigitHourGetsItsLeadingZero) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T9:05:00.123+02:00", "2024-05-01T09:05:00.123+02:00"},
      {"2024-05-01T0:00:00.000+00:00", "2024-05-01T00:00:00.000+00:00"},
      {"2024-05-01T19:05:00.123+02:00", "2024-05-01T19:05:00.123+02:00"},  // two digits already
      {"2024-05-01T9:", "2024-05-01T9:"},                                  // nothing after ":"
      {"24-05-01T9:05:00", "24-05-01T9:05:00"},                            // not such a date
      {"?T9:05:00.000+00:00", "?T9:05:00.000+00:00"},                      // unreadable date
      {"2024-05-01T9:05 T", "2024-05-01T09:05 T0"},                        // every T
  };
  for (const auto& c : cases) EXPECT_EQ(with_two_digit_hour(c.in), c.out) << c.in;
}

TEST(X2Passing, TimeTextFromTheLibrarysTextsAndTheOffset) {
  Harness h;
  // 2023-11-14T22:13:20.123456Z
  constexpr std::uint64_t t = 1'700'000'000'123'456;
  EXPECT_EQ(x2_time_text(h.api, t, 0), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(x2_time_text(h.api, t, 3600), "2023-11-14T23:13:20.123+01:00");
  EXPECT_EQ(x2_time_text(h.api, t, 7200), "2023-11-15T00:13:20.123+02:00");  // hour 0 -> "00"
  EXPECT_EQ(x2_time_text(h.api, t, -36000), "2023-11-14T12:13:20.123-10:00");
  {
    logs::Capture log;
    // An offset that can't be written is taken as UTC.
    EXPECT_EQ(x2_time_text(h.api, t, 255 * 900), "2023-11-14T22:13:20.123+00:00");
    EXPECT_TRUE(log.contains("UTC offset of 229500 s can't be shown"));
  }
  // The library is handed 128-byte buffers, the shifted time and the arguments 0 and 3.
  const auto calls = fake::calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "mdp_get_time_as_string(128, 1700003600123456, 0, 3)"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "mdp_get_date_as_string(128, 1700003600123456)"),
            calls.end());
}

fake::FakeScript named(std::uint32_t transponder, std::string name) {
  fake::FakeScript s;
  s.transponder_names[transponder] = std::move(name);
  return s;
}

TEST(X2Passing, ExactJsonOfAPassingATriggerAndANamelessTransponder) {
  Harness h(named(101, "Anna"));
  h.context.decoder_id = "00:11:22:33:44:55";
  logs::Capture log;
  x2_log_passing(h.context, nullptr, 7, 101, 3, 77.0, 1'700'000'000'123'456, 3600, false, 262144);
  x2_log_passing(h.context, nullptr, 9, 101, 4, std::nullopt, 1'700'000'000'123'456, 7200, true, 0);
  x2_log_passing(h.context, nullptr, 4294967295u, 555, 4294967295u, 65535.0, 1'700'000'000'000'000,
                 0, false, 0xFFFFFFFFu);
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 3u);
  const std::string json[] = {
      R"({"msg":"PASSING","decoder_id":"00:11:22:33:44:55","passing_number":7,"transponder":101,)"
      R"("rtc_time":"2023-11-14T23:13:20.123+01:00","strength":77.0,"resend":false,)"
      R"("tran_code":"Anna","user_flags":262144,"loop_id":"3"})",
      // A trigger: no strength, user_flags 0.
      R"({"msg":"PASSING","decoder_id":"00:11:22:33:44:55","passing_number":9,"transponder":101,)"
      R"("rtc_time":"2023-11-15T00:13:20.123+02:00","resend":true,"tran_code":"Anna",)"
      R"("user_flags":0,"loop_id":"4"})",
      // No name on the server: an empty tran_code, present; full-width numbers stay unsigned.
      R"({"msg":"PASSING","decoder_id":"00:11:22:33:44:55","passing_number":4294967295,)"
      R"("transponder":555,"rtc_time":"2023-11-14T22:13:20.000+00:00","strength":65535.0,)"
      R"("resend":false,"tran_code":"","user_flags":4294967295,"loop_id":"4294967295"})",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p3::passing_to_json_text(sent[i]), json[i]);
    // Logged once, as the passing line.
    EXPECT_EQ(log.find(">>> " + json[i], "common").size(), 1u) << json[i];
  }
}

TEST(X2Passing, BeforeTheConnectCallbackThereIsNoDecoderId) {
  Harness h;
  x2_log_passing(h.context, nullptr, 1, 2, 3, 4.0, 1'700'000'000'000'000, 0, false, 0);
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].decoder_id.has_value());
}

TEST(X2Passing, ANameThatIsNotUtf8GivesAnEmptyTranCode) {
  Harness h(named(5, "\xC3\x28" "bad"));
  x2_log_passing(h.context, nullptr, 1, 5, 3, 4.0, 1'700'000'000'000'000, 0, false, 0);
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tran_code, "");
}

TEST(X2Passing, AFailedSendEndsTheConnectionNotTheProcess) {
  Harness h;
  // No receiver left: the send fails.
  h.channel.second = common::Receiver<p3::Passing>();
  logs::Capture log;
  x2_log_passing(h.context, nullptr, 1, 5, 3, 4.0, 1'700'000'000'000'000, 0, false, 0);
  EXPECT_TRUE(log.contains("Can't send passing SendError(Passing {", "mylaps_x2::store"));
  ASSERT_TRUE(h.context.fatal.has_value());
  EXPECT_EQ(h.context.fatal->rfind("Can't send passing ", 0), 0u);
  EXPECT_TRUE(h.token.is_cancelled());
}

}  // namespace
}  // namespace mylapsx2
