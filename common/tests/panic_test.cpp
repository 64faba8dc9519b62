#include "common/panic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "logs/log.hpp"

namespace {

TEST(PanicInfo, MessageAndLocation) {
  const auto ep = std::make_exception_ptr(std::invalid_argument("bad value"));
  const auto info = common::panic_info(ep);
  EXPECT_EQ(info.message, "bad value");
  EXPECT_EQ(info.file, "<std::invalid_argument>");
  EXPECT_EQ(info.line, 0U);
  EXPECT_EQ(info.thread, "main");

  std::exception_ptr raised;
  int line = 0;
  try {
    line = __LINE__ + 1;
    common::panic("it broke");
  } catch (...) {
    raised = std::current_exception();
  }
  const auto p = common::panic_info(raised);
  EXPECT_EQ(p.message, "it broke");
  EXPECT_NE(p.file.find("panic_test.cpp"), std::string::npos);
  EXPECT_EQ(p.line, static_cast<std::uint32_t>(line));
  EXPECT_EQ(common::panic_text(p),
            "thread 'main' panicked at 'it broke': " + p.file + ":" + std::to_string(line));

  const auto other = common::panic_info(std::make_exception_ptr(42));
  EXPECT_EQ(other.message, "Box<Any>");
  EXPECT_EQ(other.file, "<int>");
}

TEST(PanicLogHook, ThrowingThreadGivesOneErrorRecord) {
  logs::Capture cap("debug");
  common::install_panic_log_hook();
  std::promise<void> done;
  auto finished = done.get_future();
  ASSERT_TRUE(common::spawn_detached("", [&done] {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{done};
    throw std::runtime_error("task failed");
  }));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The report follows the unwinding that signalled us; wait for it.
  for (int i = 0; i < 3000 && cap.find("panicked", "panic").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto recs = cap.find("panicked", "panic");
  ASSERT_EQ(recs.size(), 1U);
  EXPECT_EQ(recs[0].level, logs::Level::Error);
  EXPECT_EQ(recs[0].message,
            "thread '<unnamed>' panicked at 'task failed': <std::runtime_error>:0");
  EXPECT_EQ(cap.records().size(), 1U);
}

TEST(PanicLogHook, NamedThreadAndReportPanic) {
  logs::Capture cap("debug");
  common::install_panic_log_hook();
  std::thread t([] {
    common::set_thread_name("decoder");
    try {
      common::panic("lost frame");
    } catch (...) {
      common::report_panic(std::current_exception());
    }
  });
  t.join();
  const auto recs = cap.find("panicked", "panic");
  ASSERT_EQ(recs.size(), 1U);
  EXPECT_EQ(recs[0].message.rfind("thread 'decoder' panicked at 'lost frame': ", 0), 0U);
  EXPECT_NE(recs[0].message.find("panic_test.cpp:"), std::string::npos);
}

}  // namespace
