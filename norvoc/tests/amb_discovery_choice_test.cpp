/*
 * Picks one decoder from the answers to a network discovery and checks each step of it: reading
 * the typed number, dropping repeated answers, the dialogue that prints the list and asks again,
 * and the call that turns the answers into an address. Input and output are string streams, so a
 * case fixes both the choice and the exact text shown.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "norvoc/amb_discovery.hpp"
#include "norvoc/provider_error.hpp"

namespace {

p3::NetworkSettings answer(std::optional<std::string> ip, std::optional<std::string> id) {
  p3::NetworkSettings s;
  s.ip = std::move(ip);
  s.decoder_id = std::move(id);
  return s;
}

// One complete answer, one without an address and one without an id. The two gaps differ in
// effect: entry 2 can't be chosen, entry 3 can, because only the address is needed.
const std::vector<p3::NetworkSettings> kThree = {
    answer("192.168.0.10", "00:0A:87:E5"),
    answer(std::nullopt, "00:0A:87:E6"),
    answer("192.168.0.12", std::nullopt),
};

// A missing address or id prints as ---. The prompt belongs to the listing, so asking again
// repeats this whole text.
const std::string kListing =
    "Discovered decoders:\n"
    " 1 - 192.168.0.10 (00:0A:87:E5)\n"
    " 2 - --- (00:0A:87:E6)\n"
    " 3 - 192.168.0.12 (---)\n"
    "Selected decoder 1..3; or Q to quit:\n";

TEST(ChooseDecoder, DialogueOutcomes) {
  struct Case {
    const char* input;
    std::optional<std::string> result;
    int listings;  // how often the list was printed
  };
  // In the long row nine lines are refused, among them the empty one, the lone + and the number
  // too large for 64 bits. Each refusal prints the list again, so it's the tenth listing that 3
  // answers.
  const Case cases[] = {
      {"3\r\n", "192.168.0.12", 1},
      {"1\n", "192.168.0.10", 1},
      {"+3\n", "192.168.0.12", 1},
      {"q\n", std::nullopt, 1},
      {"Q", std::nullopt, 1},
      {"2\n1\n", "192.168.0.10", 2},       // entry without an address
      {"0\n4\n 1\n1 \n-1\nabc\n\n+\n99999999999999999999999\n3\n", "192.168.0.12", 10},
      {"", std::nullopt, 1},               // input ended
      {"5\n", std::nullopt, 2},            // input ended after an invalid choice
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(norvoc::choose_decoder(kThree, in, out), c.result) << c.input;
    std::string expected;
    for (int i = 0; i < c.listings; ++i) {
      // The message stands between two listings, so 10 listings carry 9 messages.
      if (i > 0) expected += "Invalid number, try again\n";
      expected += kListing;
    }
    EXPECT_EQ(out.str(), expected) << c.input;
  }
}

TEST(ChooseDecoder, UnreadableInputIsFatal) {
  std::istringstream in("1\n");
  // A broken stream must not look like the end of input, which is a plain "no choice"; the valid 1
  // in the buffer doesn't count either.
  in.setstate(std::ios::badbit);
  std::ostringstream out;
  EXPECT_THROW(norvoc::choose_decoder(kThree, in, out), norvoc::ProviderError);
}

TEST(ParseChoiceNumber, AcceptsOnlyPlainUnsignedDecimals) {
  EXPECT_EQ(norvoc::parse_choice_number("2"), 2u);
  EXPECT_EQ(norvoc::parse_choice_number("+2"), 2u);
  EXPECT_EQ(norvoc::parse_choice_number("007"), 7u);
  // The largest 64-bit value is still taken; one more, in the list below, is refused and not
  // wrapped to 0.
  EXPECT_EQ(norvoc::parse_choice_number("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-1", " 2", "2 ", "2a", "18446744073709551616", "++2"}) {
    EXPECT_EQ(norvoc::parse_choice_number(bad), std::nullopt) << bad;
  }
}

TEST(MergeRepeatedAnswers, MergesOnlyNeighbours) {
  const auto a = answer("10.0.0.1", "00:00:00:01");
  const auto b = answer("10.0.0.2", "00:00:00:02");
  const auto a_without_id = answer("10.0.0.1", std::nullopt);
  // An answer is compared with the one just before it, id included. The second a goes, the a after
  // b stays, and a_without_id stays once because its id differs from a's: six answers leave four.
  auto merged = norvoc::merge_repeated_answers({a, a, b, a, a_without_id, a_without_id});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].ip, a.ip);
  EXPECT_EQ(merged[1].ip, b.ip);
  EXPECT_EQ(merged[2].decoder_id, a.decoder_id);
  EXPECT_EQ(merged[3].decoder_id, std::nullopt);
}

TEST(DecoderAddress, WhatTheAnswersGive) {
  // All three calls share this single line. The last one finds it only if the first two read
  // nothing.
  std::istringstream in("2\n");
  std::ostringstream out;
  EXPECT_EQ(norvoc::decoder_address({}, in, out), std::nullopt);
  const auto one = answer("10.0.0.1", "00:00:00:01");
  EXPECT_EQ(norvoc::decoder_address({one, one}, in, out), "10.0.0.1");
  EXPECT_EQ(out.str(), "");  // one decoder, even answering twice, is taken without asking
  EXPECT_EQ(norvoc::decoder_address({one, answer("10.0.0.2", std::nullopt)}, in, out), "10.0.0.2");
}

TEST(DecoderAddress, OnlyDecoderWithoutAnAddressIsRefused) {
  // An address that is absent and one that is empty must end in the same error.
  for (const auto& ip : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::istringstream in;
    std::ostringstream out;
    try {
      const auto got = norvoc::decoder_address({answer(ip, "00:0A:87:E5")}, in, out);
      FAIL() << "discovery gave \"" << got.value_or("(none)") << "\" for an answer without an address";
    } catch (const norvoc::ProviderError& e) {
      EXPECT_STREQ(e.what(),
                   "Decoder 00:0A:87:E5 answered the discovery without an IP address; give its address "
                   "as INTERFACE instead of -a");
    }
  }
}

}  // namespace
