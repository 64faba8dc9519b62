/*
 * Checks the mock source in two ways: the strength calculation by itself for chosen counters, and
 * the whole coroutine, which sends passings to a channel until its token is cancelled. The
 * coroutine runs on a thread of its own while the test reads the channel. A clock that moves by a
 * fixed step makes the times in the output predictable.
 */
#include "mylapsx2/mock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "logs/log.hpp"

namespace mylapsx2 {
namespace {

using namespace std::chrono_literals;

// Starts at 2024-05-01T10:00:00.250Z and moves one second on at every reading.
class SteppingClock : public sim::Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    // Stepping on each reading means the expected times also check that the clock is read once per
    // passing; a second reading would skip a second.
    return std::chrono::system_clock::time_point(1'714'557'600'250ms) + std::chrono::seconds(readings_++);
  }
  std::chrono::steady_clock::time_point steady_now() override { return {}; }
  std::int64_t utc_offset_seconds(std::chrono::system_clock::time_point) override { return 7200; }

 private:
  std::atomic<int> readings_{0};
};

// Strength doesn't simply grow with the counter: 100 gives 56, 456 gives 0 and 457 gives 456. From
// there the listed values stay at 456, up to the largest 64-bit counter.
TEST(X2Mock, StrengthByCounter) {
  const struct {
    std::uint64_t counter;
    double strength;
  } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {7, 1}, {9, 6}, {10, 6}, {100, 56},
               {456, 0}, {457, 456}, {5'000'000'000ull, 456}, {UINT64_MAX, 456}};
  for (const auto& c : cases) {
    X2MockState s;
    s.counter = c.counter;
    EXPECT_EQ(mock_strength(s), c.strength) << c.counter;
  }
}

TEST(X2Mock, PassingsFromTheInjectedClock) {
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(16);
  common::CancellationToken token;
  X2Context context(token, tx);
  X2Params params;
  params.hostname = "x2.local";
  params.username = "timer";
  params.password = "s3cret";

  logs::Capture log;
  boost::asio::io_context io;
  std::optional<common::TaskResult> result;
  boost::asio::co_spawn(io, x2_start_mock(context, params, std::make_shared<SteppingClock>(), 1ms),
                        [&](std::exception_ptr e, common::TaskResult r) {
                          // An exception leaves result empty, which the has_value() check after
                          // the join reports.
                          if (!e) result = r;
                        });
  std::thread runner([&] { io.run(); });
  std::vector<p3::Passing> got;
  while (got.size() < 3) {
    auto r = rx.recv_for(5s);
    ASSERT_TRUE(r) << r.error.text();
    got.push_back(*r.value);
  }
  // The coroutine runs until it is cancelled, and io.run() returns when it has ended, so the join
  // would wait forever without this. After the join, result can be read without a lock.
  token.cancel();
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);

  // The clock's 10:00:00.250 UTC appears as 12:00:00.250 because its offset is 7200 seconds, two
  // hours.
  EXPECT_EQ(p3::passing_to_json_text(got[0]),
            R"({"msg":"PASSING","decoder_id":"mock","passing_number":1,"transponder":232323,)"
            R"("rtc_time":"2024-05-01T12:00:00.250+02:00","strength":0.0,"resend":false,)"
            R"("tran_code":"ID:232323","user_flags":999,"loop_id":"55"})");
  EXPECT_EQ(got[1].passing_number, 2u);
  EXPECT_EQ(got[1].rtc_time, "2024-05-01T12:00:01.250+02:00");
  EXPECT_EQ(got[2].passing_number, 3u);

  EXPECT_TRUE(log.contains("Running in mock mode", "mylaps_x2::mock"));
  EXPECT_TRUE(log.contains("[Mock] Connection to timer:********@x2.local", "mylaps_x2::mock"));
  EXPECT_FALSE(log.contains("s3cret"));
  EXPECT_TRUE(log.contains(">>> " + p3::passing_to_json_text(got[0]), "common"));
}

}  // namespace
}  // namespace mylapsx2
