/*
 * Checks how passings are generated, how long the generator pauses and how its loop ends, with a
 * fixed clock and scripted random values so that every field is known beforehand. Tests of a loop
 * that ends by itself call it directly and then read the subscribed queue. Those that need an exit
 * request run it on a second thread, which is joined before the results are read. The exit signal
 * carries both the wake-up and the final code.
 */
#include "sim/generator.hpp"

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "sim/client_hub.hpp"
#include "sim/exit_signal.hpp"
#include "sim/tests/fakes.hpp"

// Named, so that the using-directive below stays in this file in a unity batch.
namespace sim_generator_test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The clock and the random source are shared with the generators, so a test can script values
// after the fixture is built.
struct GeneratorTest : ::testing::Test {
  std::shared_ptr<sim::testing::FixedClock> clock = std::make_shared<sim::testing::FixedClock>();
  std::shared_ptr<sim::testing::ScriptedRandom> random =
      std::make_shared<sim::testing::ScriptedRandom>();
  sim::SimParams settings;
  // The wall time is 2024-05-01T12:34:56Z; the offset of 7200 s makes it 14:34:56+02:00 in the
  // passings.
  GeneratorTest() {
    clock->wall = system_clock::time_point(seconds(1714566896));
    clock->offset = 7200;
  }
};

TEST_F(GeneratorTest, PassingFields) {
  settings.passing_numbers = {7, 8};
  settings.transponders = std::vector<std::uint32_t>{123456, 87654321};
  settings.tran_codes = std::vector<std::string>{"x-1", "", "aa-199"};
  // Each passing draws a transponder index and then a code index: 1 and 2 pick 87654321 and
  // "aa-199", then 0 and 1 pick 123456 and the empty code.
  random->values = {1, 2, 0, 1};
  sim::PassingGenerator gen(settings, clock, random);
  auto p = gen.next_passing();
  ASSERT_TRUE(p);
  EXPECT_EQ(p3::passing_to_json_text(*p),
            R"({"msg":"PASSING","decoder_id":"0A87E5","passing_number":7,"transponder":87654321,)"
            R"("rtc_time":"2024-05-01T14:34:56+02:00","strength":300.0,"hits":100,"tran_code":"aa-199"})");
  p = gen.next_passing();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->passing_number, 8u);
  EXPECT_EQ(p->transponder, 123456u);
  EXPECT_EQ(p->tran_code, "");
  EXPECT_FALSE(gen.next_passing());
  // Asked again after the end, the generator must stay finished.
  EXPECT_FALSE(gen.next_passing());
}

// A list that is absent and one that is present but empty both leave the field out, unlike an
// empty string in the list, which is sent as an empty code.
TEST_F(GeneratorTest, AbsentListsGiveAbsentFields) {
  settings.transponders.reset();
  settings.tran_codes = std::vector<std::string>{};
  sim::PassingGenerator gen(settings, clock, random);
  const auto p = gen.next_passing();
  EXPECT_FALSE(p->transponder);
  EXPECT_FALSE(p->tran_code);
}

TEST_F(GeneratorTest, SingleNumberAndTopOfRange) {
  settings.passing_numbers = {5, 5};
  sim::PassingGenerator one(settings, clock, random);
  EXPECT_EQ(one.next_passing()->passing_number, 5u);
  EXPECT_FALSE(one.next_passing());

  // The last number has no successor in 64 bits, so the end must be found without counting past
  // it.
  settings.passing_numbers = {UINT64_MAX - 1, UINT64_MAX};
  sim::PassingGenerator top(settings, clock, random);
  EXPECT_EQ(top.next_passing()->passing_number, UINT64_MAX - 1);
  EXPECT_EQ(top.next_passing()->passing_number, UINT64_MAX);
  EXPECT_FALSE(top.next_passing());  // never wraps to 0
}

TEST_F(GeneratorTest, Delay) {
  logs::Capture cap("debug");
  settings.delay_range = {1000, 3000};
  // The upper bound is exclusive: the range spans 2000 values, so 1999 gives 1000 + 1999 = 2999,
  // while 2000 wraps to 0 and gives 1000 again.
  random->values = {0, 1999, 2000};
  EXPECT_EQ(sim::passing_delay(settings, *random), milliseconds(1000));
  EXPECT_EQ(sim::passing_delay(settings, *random), milliseconds(2999));
  EXPECT_EQ(sim::passing_delay(settings, *random), milliseconds(1000));
  EXPECT_TRUE(cap.contains("Delay ms: 2999", "norvoc_sim"));
  // Equal bounds mean a fixed delay, including none at all for zero.
  settings.delay_range = {1500, 1500};
  EXPECT_EQ(sim::passing_delay(settings, *random), milliseconds(1500));
  settings.delay_range = {0, 0};
  EXPECT_EQ(sim::passing_delay(settings, *random), milliseconds(0));
}

TEST_F(GeneratorTest, LoopSendsEveryPassingThenEndsWithZero) {
  logs::Capture cap("debug");
  settings.passing_numbers = {1, 50};
  settings.delay_range = {0, 0};
  settings.decoder_type = sim::SimDecoderType::RR;
  boost::asio::io_context io;
  sim::ClientHub hub;
  auto queue = hub.subscribe(io.get_executor());
  sim::ExitSignal exit;
  // Runs on the test's own thread, since with no delay it returns after passing 50.
  sim::passing_generator_loop(settings, hub, exit, clock, random);
  EXPECT_EQ(exit.code(), 0);
  std::vector<std::string> lines;
  while (queue->try_receive([&](boost::system::error_code, sim::Message m) {
    lines.emplace_back(m->begin(), m->end());
  })) {
  }
  ASSERT_EQ(lines.size(), 50u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // rfind with position 0 tests for a prefix; line i must carry passing number i + 1.
    EXPECT_EQ(lines[i].rfind("1;" + std::to_string(i + 1) + ";2024-05-01;14:34:56.000;", 0), 0u)
        << lines[i];
  }
  EXPECT_TRUE(cap.contains("Reached max passing number, finished.", "norvoc_sim"));
  EXPECT_TRUE(cap.contains("Shutdown delay", "norvoc_sim"));
  EXPECT_TRUE(cap.contains(R"(>>> {"msg":"PASSING","decoder_id":"0A87E5","passing_number":50,)"));
}

TEST_F(GeneratorTest, RrUsbBoxEndsWithOne) {
  settings.decoder_type = sim::SimDecoderType::RRUsbBox;
  sim::ClientHub hub;
  sim::ExitSignal exit;
  // With no client subscribed and no exit requested, the unsupported type alone must end the loop.
  sim::passing_generator_loop(settings, hub, exit, clock, random);
  EXPECT_EQ(exit.code(), 1);
}

// A pause longer than the clock can count (-d 18446744073709551615) is a pause, not none.
TEST(ExitSignal, PauseTooLongForTheClockStillWaits) {
  // The second value is 9223372036854 ms, which as nanoseconds is just below the 64-bit maximum.
  // It converts without overflow, but adding the current time can still overflow.
  for (const auto pause : {nanoseconds::max(), duration_cast<nanoseconds>(milliseconds(INT64_MAX / 1000000))}) {
    sim::ExitSignal exit;
    auto waited = std::async(std::launch::async, [&] { return exit.wait_for(pause); });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout) << "the pause ended at once";
    exit.request(0);
    EXPECT_TRUE(waited.get());
  }
}

TEST_F(GeneratorTest, HugestDelayPausesAfterThePassing) {
  settings.passing_numbers = {1, 2};
  settings.delay_range = {UINT64_MAX, UINT64_MAX};
  boost::asio::io_context io;
  sim::ClientHub hub;
  auto queue = hub.subscribe(io.get_executor());
  sim::ExitSignal exit;
  std::thread t([&] { sim::passing_generator_loop(settings, hub, exit, clock, random); });
  // Gives the loop time to send the first passing and enter its pause before the exit is
  // requested.
  std::this_thread::sleep_for(200ms);
  exit.request(5);
  t.join();
  int messages = 0;
  while (queue->try_receive([&](boost::system::error_code, sim::Message) { ++messages; })) {
  }
  EXPECT_EQ(messages, 1);  // the second passing waits for the pause
  EXPECT_EQ(exit.code(), 5);
}

TEST_F(GeneratorTest, LoopStopsWhenAnExitIsRequested) {
  settings.delay_range = {60000, 60000};
  sim::ClientHub hub;
  sim::ExitSignal exit;
  std::thread t([&] { sim::passing_generator_loop(settings, hub, exit, clock, random); });
  // The request may come before the loop starts or during its 60 s pause; either way the loop must
  // return and keep code 7.
  exit.request(7);
  t.join();
  EXPECT_EQ(exit.code(), 7);
}

}  // namespace
}  // namespace sim_generator_test
