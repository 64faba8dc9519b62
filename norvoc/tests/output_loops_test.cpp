#include "norvoc/output_loops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/testing/env.hpp"
#include "logs/log.hpp"
#include "ws/rr_file.hpp"
#include "norvoc/tests/test_support.hpp"

namespace {

namespace asio = boost::asio;
using norvoc::testing_support::eventually;
using norvoc::testing_support::passing;

// Runs `loop` to its end on a context of its own, with `drivers` (coroutines that feed the
// channel and end with the stop) beside it; returns what the loop returned.
template <class... Drivers>
common::TaskResult run(asio::awaitable<common::TaskResult> loop, Drivers... drivers) {
  asio::io_context ioc;
  auto result = asio::co_spawn(ioc, std::move(loop), asio::use_future);
  (asio::co_spawn(ioc, std::move(drivers), asio::detached), ...);
  ioc.run();
  return result.get();
}

// Stop limits of these tests: generous when it must not be reached, short when it is the
// subject.
norvoc::OutputLoopOptions options(std::chrono::milliseconds stop_limit = std::chrono::seconds(60),
                                  std::size_t max_batch = 4096) {
  norvoc::OutputLoopOptions o;
  o.max_batch = max_batch;
  o.stop_limit = stop_limit;
  o.retry_interval = std::chrono::milliseconds(5);
  return o;
}

// The stop as the run makes it: the token is cancelled, then the channel is closed.
void stop(common::CancellationToken& token, const common::Sender<p3::Passing>& tx) {
  token.cancel();
  tx.close();
}

TEST(LoggingLoop, LogsEachPassingUntilStopped) {
  logs::Capture cap;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(16);
  common::CancellationToken token;
  const auto result = run(norvoc::logging_loop(token, tx.subscribe_durable(), options()),
                          [&]() -> asio::awaitable<void> {
                            tx.send(passing(1));
                            tx.send(passing(2));
                            EXPECT_TRUE(co_await eventually([&] { return cap.find(">>> ").size() == 2; }));
                            stop(token, tx);
                          });
  EXPECT_EQ(result, std::nullopt);
  auto logged = cap.find(">>> ", "common");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message, ">>> " + p3::passing_to_json_text(passing(1)));
  EXPECT_TRUE(cap.contains("Starting logging loop", "norvoc"));
  EXPECT_TRUE(cap.contains("Log loop end", "norvoc"));
}

// A gap can only come from a sender that does not wait (the plain send): it is reported with
// its size and the output goes on with what follows.
TEST(LoggingLoop, ReportsAGapAndGoesOn) {
  logs::Capture cap;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(4);
  common::CancellationToken token;
  auto rx = tx.subscribe();
  for (int i = 0; i < 7; ++i) tx.send(passing(i));
  stop(token, tx);
  EXPECT_EQ(run(norvoc::logging_loop(token, std::move(rx), options())), std::nullopt);
  const auto gap = cap.find("Output fell behind, 3 passings missed", "norvoc");
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(gap[0].level, logs::Level::Error);
  EXPECT_EQ(cap.find(">>> ").size(), 4u);
}

TEST(LoggingLoop, EndsWithClosedWhenTheChannelClosesUnderARunningLoop) {
  logs::Capture cap;
  common::CancellationToken token;
  auto [tx, rx] = common::broadcast_channel<p3::Passing>(4);
  tx.send(passing(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(norvoc::logging_loop(token, std::move(rx))), "channel closed");
  EXPECT_EQ(cap.find(">>> ").size(), 1u);
  EXPECT_TRUE(cap.contains("Ending logging loop", "norvoc"));
}

// Stopping while another durable output (the database) holds the decoder back: the channel
// stays empty for the log for longer than any idle time, then the decoder sends the rest of
// its last read and ends. The log still gets every passing; it ends once the channel closes.
TEST(LoggingLoop, StopTakesEverythingTheDecoderSendsUntilTheChannelCloses) {
  logs::Capture cap;
  common::CancellationToken token;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(4);
  auto database = tx.subscribe_durable();  // takes nothing until released
  bool decoder_done = false;
  const auto result = run(
      norvoc::logging_loop(token, tx.subscribe_durable(), options()),
      [&]() -> asio::awaitable<void> {  // the decoder task: one read of six passings
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(co_await tx.send_wait(passing(i)));
        decoder_done = true;
        tx.close();
      },
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await eventually([&] { return cap.find(">>> ").size() == 4; }));
        token.cancel();  // the decoder waits for the database meanwhile
        asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
        co_await idle.async_wait(asio::use_awaitable);
        EXPECT_FALSE(decoder_done);
        EXPECT_FALSE(cap.contains("Log loop end"));
        std::vector<p3::Passing> stored;
        database.take_ready(stored, 4);  // the database moves on
      });
  EXPECT_EQ(result, std::nullopt);
  const auto logged = cap.find(">>> ");
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[5].message, ">>> " + p3::passing_to_json_text(passing(5)));
  EXPECT_TRUE(cap.contains("Log loop end"));
}

// The wait for the channel's close is bounded by the stop limit.
TEST(LoggingLoop, StopEndsAtTheStopLimitWhenTheChannelStaysOpen) {
  logs::Capture cap;
  common::CancellationToken token;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(4);
  auto rx = tx.subscribe_durable();
  tx.send(passing(1));
  token.cancel();
  EXPECT_EQ(run(norvoc::logging_loop(token, std::move(rx), options(std::chrono::milliseconds(50)))),
            std::nullopt);
  EXPECT_EQ(cap.find(">>> ").size(), 1u);
  const auto warned = cap.find("The decoder task had not ended 0.05 s after the stop: passings it still sends are not logged", "norvoc");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logs::Level::Warn);
}

// A RaceResult file as the loop sees it: it can be made to refuse the next appends, or to
// take only part of the next one (and refuse what follows for a while, a disk still full).
struct FakeFile {
  std::string content;
  int refuse = 0;                         // appends still to refuse
  std::optional<std::size_t> take_only;   // the next append writes this many bytes, then fails
  int refuse_after_cut = 0;               // appends refused after that cut one
  std::vector<std::string> paths;
  int calls = 0;

  ws::RrFileAccess access() {
    ws::RrFileAccess a;
    a.append = [this](const std::string& path, std::string_view text, ws::RrJoin join) {
      ++calls;
      paths.push_back(path);
      if (refuse > 0) {
        --refuse;
        return ws::RrAppendResult{0, "Error appending RR passing to the " + path + ", error: locked"};
      }
      if (join == ws::RrJoin::NewLine && !content.empty() && content.back() != '\n') content += '\n';
      if (take_only) {
        const std::size_t n = std::min(*take_only, text.size());
        take_only.reset();
        refuse = refuse_after_cut;
        content.append(text.substr(0, n));
        return ws::RrAppendResult{n, "Can't append to RR file " + path + ", error disk full"};
      }
      content.append(text);
      return ws::RrAppendResult{text.size(), std::nullopt};
    };
    a.cut_tail = [this](const std::string&, std::string_view tail) -> std::optional<std::string> {
      if (content.ends_with(tail)) content.erase(content.size() - tail.size());
      return std::nullopt;
    };
    return a;
  }
};

// The warnings of the file output (the test passings have no time: those warnings are left out).
std::vector<std::string> warnings_about_the_file(const logs::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.find("RR", "common")) {
    if (r.level == logs::Level::Warn) out.push_back(r.message);
  }
  return out;
}

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += ws::rr_file_line(passing(i));
  return out;
}

// The file loop on "rr.txt" over a FakeFile, fed by a channel of 64 whose durable receiver
// it gets, with the log captured.
struct FakeFileRun {
  logs::Capture cap;
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel =
      common::broadcast_channel<p3::Passing>(64);
  common::Sender<p3::Passing>& tx = channel.first;
  common::Receiver<p3::Passing> rx = tx.subscribe_durable();
  common::CancellationToken token;
  FakeFile file;

  // Runs the loop to its end with `drivers` beside it (see run()).
  template <class... Drivers>
  common::TaskResult run_loop(norvoc::OutputLoopOptions o, Drivers... drivers) {
    return run(norvoc::rr_file_loop("rr.txt", token, std::move(rx), file.access(), o), std::move(drivers)...);
  }
};

TEST(RrFileLoop, WritesWhatIsWaitingInOneAppend) {
  logs::Capture cap;
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(16);
  common::CancellationToken token;
  FakeFile file;
  auto rx = tx.subscribe_durable();
  for (int i = 0; i < 3; ++i) tx.send(passing(i));
  stop(token, tx);
  EXPECT_EQ(run(norvoc::rr_file_loop("/tmp/x.txt", token, std::move(rx), file.access(), options())),
            std::nullopt);
  EXPECT_EQ(file.calls, 1);
  EXPECT_EQ(file.content, lines(0, 3));
  EXPECT_EQ(file.paths, std::vector<std::string>{"/tmp/x.txt"});
  EXPECT_TRUE(cap.contains("Starting RR file append loop", "norvoc"));
  EXPECT_TRUE(cap.contains("RR loop end", "norvoc"));
}

TEST(RrFileLoop, BatchesAreCappedAndKeepTheOrder) {
  auto [tx, keep] = common::broadcast_channel<p3::Passing>(64);
  auto rx = tx.subscribe_durable();
  for (int i = 0; i < 10; ++i) tx.send(passing(i));
  common::CancellationToken token;
  stop(token, tx);
  FakeFile file;
  run(norvoc::rr_file_loop("f", token, std::move(rx), file.access(), options(std::chrono::seconds(60), 4)));
  EXPECT_EQ(file.calls, 3);
  EXPECT_EQ(file.content, lines(0, 10));
}

// A file that refuses for a while (locked, its folder missing, a full disk, a write cut
// short): everything reaches it once, in order, as soon as it takes appends again; one
// warning for the run of failures.
TEST(RrFileLoop, FileThatRefusesForAWhileGetsEverythingOnceInOrder) {
  FakeFileRun r;
  r.file.refuse = 5;
  const auto result = r.run_loop(options(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      r.tx.send(passing(i));
      if (i == 9) {
        EXPECT_TRUE(co_await eventually([&] { return r.cap.contains("written again"); }));
        r.file.take_only = ws::rr_file_line(passing(0)).size() + 7;  // then a write cut mid-line
      }
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(co_await eventually([&] { return r.file.content == lines(0, 20); }));
    stop(r.token, r.tx);
  });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(r.file.content, lines(0, 20));
  // One warning per run of failures, with its cause: the refusals, then the cut write.
  EXPECT_EQ(warnings_about_the_file(r.cap),
            (std::vector<std::string>{"Error appending RR passing to the rr.txt, error: locked",
                                      "Can't append to RR file rr.txt, error disk full"}));
  EXPECT_EQ(r.cap.find("RR file rr.txt written again", "common").size(), 2u);
  EXPECT_TRUE(r.cap.find("not written").empty());
}

// Past the bound the newest passings are dropped for the file alone, named in one error
// record once the run of drops is over.
TEST(RrFileLoop, PastTheBoundDropsTheNewestWithOneRecordNamingThem) {
  FakeFileRun r;
  r.file.refuse = 1000000;
  auto o = options();
  o.rr_held_max = 3;
  const auto result = r.run_loop(o, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 6; ++i) r.tx.send(passing(i));
    r.tx.send(passing(99));
    EXPECT_TRUE(co_await eventually([&] { return r.file.calls >= 3; }));
    r.file.refuse = 0;
    EXPECT_TRUE(co_await eventually([&] { return !r.file.content.empty(); }));
    r.tx.send(passing(7));
    EXPECT_TRUE(co_await eventually([&] { return r.file.content == lines(0, 3) + lines(7, 8); }));
    stop(r.token, r.tx);
  });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(r.file.content, lines(0, 3) + lines(7, 8));
  const auto dropped = r.cap.find("not written", "common");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, logs::Level::Error);
  EXPECT_EQ(dropped[0].message, "RR file rr.txt: 3 passings held, 4 more not written, passing numbers 3-5,99");
}

// The disk is still full at the stop: the start of the line a write cut is taken off again,
// so the file ends at its last whole line, and the next run's lines start on lines of their
// own. The lines that did not make it are named.
TEST(RrFileLoop, DiskFullAtTheStopLeavesOnlyWholeLines) {
  std::string content;
  {
    FakeFileRun r;
    r.file.take_only = lines(0, 1).size() + 7;
    r.file.refuse_after_cut = 1000000;
    for (int i = 0; i < 4; ++i) r.tx.send(passing(i));
    stop(r.token, r.tx);
    EXPECT_EQ(r.run_loop(options(std::chrono::milliseconds(100))), std::nullopt);
    EXPECT_EQ(r.file.content, lines(0, 1));
    const auto left = r.cap.find("not written", "common");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message, "RR file rr.txt: 3 passings not written, passing numbers 1-3");
    content = r.file.content;
  }
  FakeFileRun next;
  next.file.content = content;
  next.tx.send(passing(1));
  stop(next.token, next.tx);
  EXPECT_EQ(next.run_loop(options()), std::nullopt);
  EXPECT_EQ(next.file.content, lines(0, 2));
}

// What the file still refuses at the stop limit is named in one error record.
TEST(RrFileLoop, StopNamesWhatTheFileStillRefusesAtTheStopLimit) {
  FakeFileRun r;
  r.file.refuse = 1000000;
  for (int i : {4, 5, 6, 9}) r.tx.send(passing(i));
  stop(r.token, r.tx);
  EXPECT_EQ(r.run_loop(options(std::chrono::milliseconds(100))), std::nullopt);
  EXPECT_GE(r.file.calls, 2);  // tried again while stopping
  const auto left = r.cap.find("not written", "common");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message, "RR file rr.txt: 4 passings not written, passing numbers 4-6,9");
  EXPECT_EQ(warnings_about_the_file(r.cap),
            std::vector<std::string>{"Error appending RR passing to the rr.txt, error: locked"});
}

// The real file: a path that can't be opened for a while, whatever the user the tests run
// as (permission bits don't stop root, so the path is a folder, or in a folder that does
// not exist yet, until the fixture clears it).
TEST(RrFileLoop, RealFileThatCantBeOpenedForAWhileGetsEverythingOnceInOrder) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> block;
    std::function<void(const std::filesystem::path&)> unblock;
  };
  namespace fs = std::filesystem;
  const Case cases[] = {
      {"folder_created_later", [](const fs::path&) {},
       [](const fs::path& file) { fs::create_directories(file.parent_path()); }},
      {"path_taken_by_a_folder", [](const fs::path& file) {
         fs::create_directories(file.parent_path());
         fs::create_directory(file);
       },
       [](const fs::path& file) { fs::remove(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    const fs::path dir = norvoc_testing::make_temp_dir("norvoc_rr_loop_");
    const fs::path file = dir / "results" / "rr.txt";
    c.block(file);
    auto [tx, keep] = common::broadcast_channel<p3::Passing>(64);
    common::CancellationToken token;
    const auto result = run(
        norvoc::rr_file_loop(file.string(), token, tx.subscribe_durable(), ws::RrFileAccess{}, options()),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) tx.send(passing(i));
          EXPECT_TRUE(co_await eventually([&] { return cap.contains("Error appending RR passing"); }));
          tx.send(passing(3));
          c.unblock(file);
          tx.send(passing(4));
          EXPECT_TRUE(co_await eventually([&] { return cap.contains("written again"); }));
          tx.send(passing(5));
          stop(token, tx);
        });
    EXPECT_EQ(result, std::nullopt);
    std::stringstream content;
    {
      std::ifstream in(file, std::ios::binary);  // closed before the folder goes (Windows)
      content << in.rdbuf();
    }
    EXPECT_EQ(content.str(), lines(0, 6));
    const auto warnings = warnings_about_the_file(cap);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Error appending RR passing to the " + file.string() + ", error: ", 0), 0u);
    fs::remove_all(dir);
  }
}

TEST(InactivatedTask, LogsItsNameAndEndsWithSuccessOnCancellation) {
  logs::Capture cap;
  common::CancellationToken token;
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, norvoc::inactivated_task("RR_file", token), asio::use_future);
  EXPECT_TRUE(cap.contains("Inactivated task RR_file", "norvoc"));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token.cancel();
  });
  ioc.run();
  canceller.join();
  EXPECT_EQ(fut.get(), std::nullopt);
}

}  // namespace
