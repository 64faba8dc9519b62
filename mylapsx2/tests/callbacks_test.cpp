/*
 * Calls the SDK callbacks directly, without a pump, and checks what they leave behind: passings
 * sent to the channel, fields of the context, the cancellation token and log records. The fake
 * supplies records in the library's byte layout, and the deliver helpers turn lists of them into
 * the pointer array a callback takes. A Harness holds the context, channel and token of a test,
 * and the context is passed as the callback's last argument. Log checks need the Capture to exist
 * before the callback runs.
 */
#include "mylapsx2/callbacks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "logs/log.hpp"
#include "mylapsx2/tests/x2_test_support.hpp"

namespace mylapsx2 {
namespace {

using fake::FakePassing;
using fake::FakeTrigger;
using testing::Harness;

constexpr const char* kTarget = "mylaps_x2::sdk::sdk";

FakePassing passing(std::uint32_t number) {
  FakePassing p;
  p.number = number;
  p.transponder_id = 100 + number;
  p.loop_value = 1;
  p.time_us = 1'700'000'000'000'000;
  p.strength = 10;
  return p;
}

FakeTrigger trigger(std::uint32_t number) {
  FakeTrigger t;
  t.number = number;
  t.transponder_id = 100 + number;
  t.loop_value = 2;
  t.time_us = 1'700'000'000'000'000;
  return t;
}

// Calls the passing callback with these records (nullopt: a null pointer).
void deliver(Harness& h, std::uint32_t kind, const std::vector<std::optional<FakePassing>>& records) {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<const void*> pointers;
  bytes.reserve(records.size());
  for (const auto& r : records) {
    if (!r) {
      pointers.push_back(nullptr);
      continue;
    }
    bytes.push_back(fake::passing_record_bytes(*r));
    // The pointer aims into the buffer owned by the element of bytes, so bytes has to outlive the
    // callback below. A null record adds a pointer but no buffer.
    pointers.push_back(bytes.back().data());
  }
  // The count includes the null pointers: two records with a null between them are announced as 3.
  x2_on_passing(nullptr, kind, pointers.data(), static_cast<sdk::Count>(pointers.size()), &h.context);
}

void deliver_triggers(Harness& h, std::uint32_t kind,
                      const std::vector<std::optional<FakeTrigger>>& records) {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<const void*> pointers;
  bytes.reserve(records.size());
  for (const auto& r : records) {
    if (!r) {
      pointers.push_back(nullptr);
      continue;
    }
    bytes.push_back(fake::trigger_record_bytes(*r));
    pointers.push_back(bytes.back().data());
  }
  x2_on_passing_trigger(nullptr, kind, pointers.data(), static_cast<sdk::Count>(pointers.size()),
                        &h.context);
}

TEST(X2Callbacks, ANullRecordIsSkippedAndTheOthersConverted) {
  Harness h;
  logs::Capture log;
  // The null sits in the middle, so stopping at it would lose number 3 and counting it as a record
  // would send more than the four passings expected below.
  deliver(h, 1, {passing(1), std::nullopt, passing(3)});
  deliver_triggers(h, 1, {trigger(4), std::nullopt, trigger(6)});
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].passing_number, 1u);
  EXPECT_EQ(sent[1].passing_number, 3u);
  EXPECT_EQ(sent[2].passing_number, 4u);
  EXPECT_EQ(sent[3].passing_number, 6u);
  EXPECT_EQ(log.find("Passing is NULL", kTarget).size(), 1u);
  EXPECT_EQ(log.find("PassingTrigger null", kTarget).size(), 1u);
  EXPECT_TRUE(log.contains("Passing received", kTarget));
  EXPECT_TRUE(log.contains("Passing trigger received", kTarget));
}

TEST(X2Callbacks, ASlowDurableOutputHoldsTheCallbackBackAndLosesNothing) {
  Harness h({}, 4);  // a channel of four
  // Subscribed before anything is sent, so the reader sees the batch from number 1.
  auto durable = h.channel.first.subscribe_durable();
  std::vector<std::uint64_t> stored;
  std::thread store([&] {
    while (stored.size() < 50) {
      // The time limit ends the reader if passings go missing, so the test fails on the size below
      // instead of hanging in join.
      auto r = durable.recv_for(std::chrono::seconds(10));
      if (!r) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stored.push_back(*r.value->passing_number);
    }
  });
  std::vector<std::optional<FakePassing>> batch;
  for (std::uint32_t n = 1; n <= 50; ++n) batch.emplace_back(passing(n));
  // Sends 50 passings from this thread into a channel of four while the reader takes at least a
  // millisecond for each. The call can't finish early without overwriting unread ones, which would
  // show as a gap in the stored numbers.
  deliver(h, 1, batch);
  // Joined before the first assertion: ASSERT_EQ returns from the test on failure, and destroying
  // a thread that is still joinable ends the process. The join also makes it valid to read stored
  // here.
  store.join();
  ASSERT_EQ(stored.size(), 50u);
  for (std::uint64_t n = 1; n <= 50; ++n) EXPECT_EQ(stored[n - 1], n);
  EXPECT_FALSE(h.context.fatal.has_value());
}

TEST(X2Callbacks, NullArraysAndEmptyBatches) {
  Harness h;
  logs::Capture log;
  // A count of 3 with a null array: the array has to be checked before the count is used to read
  // from it.
  x2_on_passing(nullptr, 1, nullptr, 3, &h.context);
  x2_on_passing_trigger(nullptr, 1, nullptr, 3, &h.context);
  // C++ has no arrays of length zero, so the empty batch is a valid array with a count of 0. Its
  // null element must not be looked at.
  const void* none[1] = {nullptr};
  x2_on_passing(nullptr, 1, none, 0, &h.context);
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(log.contains("Passings null", kTarget));
  EXPECT_TRUE(log.contains("PTs null", kTarget));
  EXPECT_TRUE(log.contains("Passing count 0", kTarget));
}

TEST(X2Callbacks, ANullContextIsLoggedNotFatal) {
  Harness h;
  logs::Capture log;
  const auto bytes = fake::passing_record_bytes(passing(1));
  const void* records[] = {bytes.data()};
  x2_on_passing(nullptr, 1, records, 1, nullptr);
  x2_on_passing_trigger(nullptr, 1, records, 1, nullptr);
  x2_on_connect(nullptr, 1, nullptr);
  // State 9 ends the run when there is a context; without one there is nothing to cancel, so a log
  // record is all that remains.
  x2_on_connection_state(nullptr, 9, nullptr);
  EXPECT_EQ(log.find("Context is null in handler", kTarget).size(), 4u);
  EXPECT_TRUE(h.sent().empty());
}

TEST(X2Callbacks, KindOneMeansNoResend) {
  for (const std::uint32_t kind : {0u, 1u, 2u}) {
    // A new Harness for each kind, so that sent() holds just the two passings of this round.
    Harness h;
    deliver(h, kind, {passing(1)});
    deliver_triggers(h, kind, {trigger(2)});
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].resend, kind != 1) << kind;
    EXPECT_EQ(sent[1].resend, kind != 1) << kind;
  }
}

// The two record types carry their UTC offset differently: a passing inside its flags, a trigger
// in a field of its own, where 8 units make two hours, a quarter of an hour each. The shared time
// is 22:13:20 UTC, so one hour gives 23:13:20 and two hours pass midnight into the next day. The
// flags still go out whole as user_flags, and 65535, the top of the 16-bit strength, must not turn
// negative.
TEST(X2Callbacks, OffsetsStrengthAndFlags) {
  Harness h;
  FakePassing p = passing(1);
  p.flags = 262144;  // only bit 18: one hour
  p.strength = 65535;
  FakeTrigger t = trigger(2);
  t.utc_offset = 8;  // two hours
  deliver(h, 1, {p});
  deliver_triggers(h, 1, {t});
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rtc_time, "2023-11-14T23:13:20.000+01:00");
  EXPECT_EQ(sent[0].user_flags, 262144u);
  EXPECT_EQ(sent[0].strength, 65535.0);
  EXPECT_EQ(sent[1].rtc_time, "2023-11-15T00:13:20.000+02:00");
  EXPECT_EQ(sent[1].user_flags, 0u);
  EXPECT_FALSE(sent[1].strength.has_value());
}

TEST(X2Callbacks, ConnectMarksConnectedAndTakesTheMacAsDecoderId) {
  Harness h;
  logs::Capture log;
  // The flag is 0 on purpose: the callback logs it as false but still marks the context connected,
  // so the arrival of the callback counts and not its value.
  x2_on_connect(nullptr, 0, &h.context);
  EXPECT_TRUE(h.context.connected);
  EXPECT_EQ(h.context.decoder_id, "00:11:22:33:44:55");
  EXPECT_TRUE(log.contains("MAC server address 00:11:22:33:44:55", kTarget));
  EXPECT_TRUE(log.contains("Connected false", kTarget));
  // Sent after the connect callback, because the decoder id of a passing is taken from the
  // context.
  deliver(h, 1, {passing(1)});
  EXPECT_EQ(h.sent().at(0).decoder_id, "00:11:22:33:44:55");
}

// A state that ends the run does two things together: it stores its message in fatal and cancels
// the token. The log level doesn't decide this: states 0, 10 and 12 all warn as unexpected, yet 0
// lets the run go on while 10 and 12 end it.
TEST(X2Callbacks, ConnectionStates) {
  const struct {
    std::uint32_t state;
    logs::Level level;
    const char* message;
    bool ends;
  } cases[] = {
      {0, logs::Level::Warn, "Unexpected connection state 0", false},
      {1, logs::Level::Debug, "Trying to connect to the server", false},
      {2, logs::Level::Error, "The connection failed to establish (end-point)", true},
      {3, logs::Level::Debug, "The connection is opened, trying to authenticate the user", false},
      {4, logs::Level::Error, "Failed to authenticate the user", true},
      {5, logs::Level::Info, "The client receives streaming data", false},
      {6, logs::Level::Error, "The client stopped receiving streaming data", true},
      {7, logs::Level::Error, "Trying to reconnect to the server", true},
      {8, logs::Level::Error, "The user explicitly killed the connection", true},
      {9, logs::Level::Error, "Server forced a connection close", true},
      {10, logs::Level::Warn, "Unexpected connection state 10", true},
      {12, logs::Level::Warn, "Unexpected connection state 12", true},
  };
  for (const auto& c : cases) {
    // Fresh for each state, since a cancelled token or stored fatal text would carry over into the
    // next case.
    Harness h;
    logs::Capture log;
    x2_on_connection_state(nullptr, c.state, &h.context);
    const auto records = log.find(c.message, kTarget);
    ASSERT_EQ(records.size(), 1u) << c.state;
    EXPECT_EQ(records[0].level, c.level) << c.state;
    EXPECT_EQ(h.token.is_cancelled(), c.ends) << c.state;
    if (c.ends) {
      EXPECT_EQ(h.context.fatal, std::optional<std::string>(c.message)) << c.state;
    } else {
      EXPECT_FALSE(h.context.fatal.has_value()) << c.state;
    }
  }
}

TEST(X2Callbacks, VerifyLogsTheServerDescription) {
  Harness h;
  // The version is written one byte at a time, so 0x04050607 becomes 4.5.6.7. Kind 2 has no name
  // and gives Unknown; kind 0, used further down, gives X2ProServer.
  const auto info = fake::appliance_info_bytes(0x04050607, "2.1", "track", "UTC", 2);
  {
    logs::Capture log;
    x2_on_verify_appliance(nullptr, "x2.local", 1, info.data(), &h.context);
    EXPECT_TRUE(log.contains(
        "Unknown, build 4.5.6.7, release 2.1 system setup track timezone UTC type Unknown", kTarget));
  }
  {
    logs::Capture log;
    // A lone 0xFF byte is not valid UTF-8, so the release is replaced by dashes while the other
    // texts are kept.
    const auto bad = fake::appliance_info_bytes(0x04050607, "\xFF", "track", "UTC", 0);
    x2_on_verify_appliance(nullptr, "x2.local", 1, bad.data(), &h.context);
    EXPECT_TRUE(log.contains("X2ProServer, build 4.5.6.7, release --- system setup track", kTarget));
  }
  {
    logs::Capture log;
    // A failed verification and a missing description both leave the log empty, and neither is an
    // error here.
    x2_on_verify_appliance(nullptr, "x2.local", 0, info.data(), &h.context);
    x2_on_verify_appliance(nullptr, "x2.local", 1, nullptr, &h.context);
    EXPECT_TRUE(log.records().empty());
  }
  {
    logs::Capture log;
    x2_on_verify_appliance(nullptr, nullptr, 1, info.data(), &h.context);
    x2_on_verify_appliance(nullptr, "x2.local", 1, info.data(), nullptr);
    EXPECT_TRUE(log.contains("Hostname is null in notify_verify handler", kTarget));
    EXPECT_TRUE(log.contains("Context is null in notify_verify handler", kTarget));
  }
}

}  // namespace
}  // namespace mylapsx2
