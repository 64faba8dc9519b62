#include "common/stop_signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The run ends as soon as on_stop has cancelled its token, so the instance goes away while
// its handler is still running; that must not leave the signal thread waiting for ever.
TEST(StopSignals, GoesAwayWhileItsHandlerIsStillRunning) {
  for (int round = 0; round < 3; ++round) {
    std::promise<std::string> called;
    auto signals = std::make_unique<common::StopSignals>([&called](const std::string& name) {
      called.set_value(name);
      std::this_thread::sleep_for(50ms);  // still inside the handler when the owner ends
    });
    std::raise(SIGTERM);
    EXPECT_EQ(called.get_future().get(), "SIGTERM");
    auto gone = std::async(std::launch::async, [&signals] { signals.reset(); });
    if (gone.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "StopSignals did not end after a stop request (round %d)\n", round);
      std::_Exit(1);
    }
  }
}

}  // namespace
