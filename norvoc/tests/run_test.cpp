/*
 * Runs the converter with its outputs, decoder and setup steps replaced by fakes, and checks the
 * run's result, its log lines and what it handed to each part. A test sets the fixture's fields
 * first, then calls run(), which passes the fake parts to run_converter and gives back the error
 * text or nothing. The fakes read those fields when the run calls them, so a change made after
 * run() has no effect. Later tests drive the decoder by hand to check delivery to the outputs, and
 * the last ones cover converter_main and the default parts.
 */
#include "norvoc/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logs/log.hpp"
#include "norvoc/runtime.hpp"
#include "norvoc/tests/test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvoc::testing_support::eventually;
using norvoc::testing_support::passing;

// How a fake task ends.
struct Fake {
  enum Kind { WaitToken, Succeed, Fail, Throw, IgnoreToken } kind = WaitToken;
  std::string text;
};

// Both parameters are taken by value because a coroutine keeps its own copies; references could
// dangle once the part that called it has returned.
asio::awaitable<common::TaskResult> fake_task(Fake f, common::CancellationToken token) {
  switch (f.kind) {
    case Fake::WaitToken:
      co_await token.cancelled();
      co_return std::nullopt;
    case Fake::Succeed:
      co_return std::nullopt;
    case Fake::Fail:
      co_return f.text;
    case Fake::Throw:
      throw std::runtime_error(f.text);
    case Fake::IgnoreToken: {
      // An hour stands for a task that never reacts to cancellation: the token isn't looked at
      // here, so a run that waited for this task would far exceed the 30 s the table test allows.
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

// The database part is an ordinary blocking function, not a coroutine, so it needs its own fake.
// WaitToken and IgnoreToken both land in the default branch and wait on the token, so IgnoreToken
// has no distinct effect for the database.
common::TaskResult fake_blocking(Fake f, const common::CancellationToken& token) {
  switch (f.kind) {
    case Fake::Fail:
      return f.text;
    case Fake::Throw:
      throw std::runtime_error(f.text);
    case Fake::Succeed:
      return std::nullopt;
    default:
      token.wait_for(1h);
      return std::nullopt;
  }
}

// A run with every part faked. The fixture records what the run handed to the parts.
class RunFixture : public ::testing::Test {
 protected:
  RunFixture() : runtime_(4) {
    // All four outputs are switched on here; a test that wants them off replaces params with a
    // fresh Params.
    params.db_url = "mysql://u:p@h/db";
    params.websocket = norvoc::NorvoWebSocket{8080};
    params.udp_broadcast = norvoc::UdpBroadcast{9000};
    params.rr_file = "rr.txt";
    // The four setup steps push their names to calls in the order they run, so tests can compare
    // the whole sequence. The vector has no lock, so the fakes that run as concurrent tasks must
    // not push to it.
    parts.install_crash_hook = [this](common::DecoderKind) { calls.push_back("crash_hook"); };
    parts.parse_params = [this](common::DecoderKind, int, char**) -> common::Result<norvoc::Params> {
      calls.push_back("parse_params");
      if (parse_error) return common::make_error(*parse_error);
      return params;
    };
    parts.install_panic_log_hook = [this] { calls.push_back("panic_hook"); };
    // An exception_ptr can't be read directly, so it is rethrown to get at its text. The fakes
    // throw std::runtime_error, which the handler catches.
    parts.report_task_panic = [this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        panic_message = x.what();
      }
    };
    parts.last_passing_number = [this](const std::optional<std::string>& url, std::uint32_t,
                                       std::uint8_t)
        -> common::Result<std::optional<std::uint64_t>> {
      calls.push_back("last_passing_number");
      if (store_error) return common::make_error(*store_error);
      // Without a database address the answer is empty even if a test has set last_number.
      return url ? last_number : std::nullopt;
    };
    // The wait for a passing is limited to 20 s, so a lost passing leaves db_got false instead of
    // hanging the test. Afterwards the task still ends in the way the db field asks for.
    parts.database_task = [this](std::string, std::uint32_t, std::uint8_t,
                                 common::Receiver<p3::Passing> rx, common::CancellationToken token) {
      if (db_receives) {
        auto r = rx.recv_for(20s);
        if (r) db_got = true;
      }
      return fake_blocking(db, token);
    };
    parts.websocket_server = [this](std::uint16_t, common::Sender<p3::Passing>,
                                    common::CancellationToken token) {
      return fake_task(ws, token);
    };
    parts.udp_broadcast = [this](std::uint16_t, common::Receiver<p3::Passing> rx,
                                 common::CancellationToken token) {
      return udp_body(std::move(rx), token);
    };
    // Only while nothing has been written can the writer be blocked, until rr_release is cancelled
    // or 20 s pass. Newlines are counted rather than calls, so several lines written in one append
    // still count one by one.
    parts.rr_file.append = [this](const std::string&, std::string_view text, ws::RrJoin) {
      if (rr_block_first && rr_written == 0) {
        rr_release.wait_for(20s);
      }
      rr_written += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      return ws::RrAppendResult{text.size(), std::nullopt};
    };
    parts.initial_messages = [this](common::DecoderKind, const norvoc::Params&,
                                    std::optional<std::uint64_t> last) {
      initial_last = last;
      return norvoc::InitialMessages{{1, 2, 3}};
    };
    // Keeps what the run passed in for later comparison. A test that sets decoder_body gets the
    // sender and plays the decoder itself; otherwise the decoder field says how the task ends.
    parts.decoder_task = [this](common::DecoderKind, norvoc::Params p, norvoc::InitialMessages init,
                                common::Sender<p3::Passing> tx,
                                common::Sender<common::DecoderRequest>,
                                common::CancellationToken token) {
      decoder_params = p;
      decoder_initial = init;
      return decoder_body ? decoder_body(std::move(tx), token) : fake_task(decoder, token);
    };
    // The default is 100 ms, as the last test checks; the shorter pause keeps these many runs
    // quick.
    parts.end_pause = 1ms;
  }

  asio::awaitable<common::TaskResult> udp_body(common::Receiver<p3::Passing> rx,
                                               common::CancellationToken token) {
    if (udp_counts) {
      for (;;) {
        using namespace asio::experimental::awaitable_operators;
        // The operator finishes with whichever side is ready first and cancels the other. Index 0
        // holds the receive result, index 1 means the token was cancelled.
        auto r = co_await (rx.recv() || token.cancelled());
        if (r.index() == 1) co_return std::nullopt;
        auto& got = std::get<0>(r);
        // The run cancels the token and then closes the channel; both may be ready at once.
        if (!got && got.error.kind == common::RecvError::Kind::Closed && token.is_cancelled()) {
          co_return std::nullopt;
        }
        // Any other receive error becomes the task's error, so it shows up in the run's result
        // instead of passing unnoticed.
        if (!got) co_return got.error.text();
        ++udp_got;
      }
    }
    co_return co_await fake_task(udp, token);
  }

  // The empty default provider is fine only while params.autoconnect is off. The argument list is
  // a minimal valid one, ending in a null pointer; the fake parse_params ignores it.
  std::optional<std::string> run(common::DecoderKind kind = common::DecoderKind::amb,
                                 norvoc::AddressProvider provider = {}) {
    char arg0[] = "norvoc_amb";
    char* argv[] = {arg0, nullptr};
    return norvoc::run_converter(kind, provider, 1, argv, parts, runtime_);
  }

  norvoc::Runtime runtime_;
  norvoc::Params params;
  norvoc::RunParts parts;
  std::vector<std::string> calls;
  std::optional<std::string> parse_error;
  std::optional<std::string> store_error;
  std::optional<std::uint64_t> last_number;
  std::string panic_message;

  // The outputs wait for the token by default and the decoder succeeds at once, so a test that
  // changes nothing gets a run that ends normally.
  Fake db, ws, udp, decoder{Fake::Succeed, ""};
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine. Holding it
  // in this member keeps them alive until the run is over.
  std::function<asio::awaitable<common::TaskResult>(common::Sender<p3::Passing>,
                                                    common::CancellationToken)>
      decoder_body;
  bool db_receives = false;
  // This flag and the two counters below are written by the outputs while the decoder body polls
  // them, hence atomic.
  std::atomic<bool> db_got{false};
  bool udp_counts = false;
  std::atomic<int> udp_got{0};
  bool rr_block_first = false;
  common::CancellationToken rr_release;
  std::atomic<int> rr_written{0};

  // The outer optional tells whether initial_messages was called at all, the inner one whether it
  // was given a last number.
  std::optional<std::optional<std::uint64_t>> initial_last;
  norvoc::Params decoder_params;
  norvoc::InitialMessages decoder_initial;
};

struct TaskCase {
  const char* name;
  Fake db, ws, udp, decoder;
  std::optional<std::string> expected;  // the run's error; "panic:<text>" for a failure
};

class RunTasks : public RunFixture, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(RunTasks, TurnsTheTaskResultsIntoTheRunsResult) {
  const auto& c = GetParam();
  db = c.db;
  ws = c.ws;
  udp = c.udp;
  decoder = c.decoder;
  logs::Capture cap;
  const auto started = std::chrono::steady_clock::now();
  auto result = run();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // prefix has six characters: "panic:boom" leaves "boom".
  if (c.expected && c.expected->rfind("panic:", 0) == 0) {
    ASSERT_TRUE(result);
    const auto text = c.expected->substr(6);
    // The task number isn't fixed, hence the pattern. The text goes into it unescaped, so table
    // rows must avoid characters that are special in a regex.
    EXPECT_TRUE(std::regex_match(*result, std::regex("task \\d+ panicked with message \"" + text + "\"")))
        << *result;
    EXPECT_TRUE(cap.contains("Cancelled with error " + *result, "norvoc"));
    EXPECT_FALSE(cap.contains("All done, cancelling"));
    EXPECT_EQ(panic_message, text);
    // At once: a task that ignores the token is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  } else {
    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(cap.contains("All done, cancelling", "norvoc"));
  }
}

const Fake kWait{Fake::WaitToken, ""};
const Fake kOk{Fake::Succeed, ""};

// Errors are joined with commas in the order database, websocket, UDP, decoder, and a task without
// an error adds nothing: A from the database and B from the decoder give "A,B". Each row needs a
// task that ends or throws by itself, since four waiting fakes would leave nothing to end the run.
// The names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RunTasks,
    ::testing::Values(
        TaskCase{"AllSucceed", kWait, kWait, kWait, kOk, std::nullopt},
        TaskCase{"DecoderError", kWait, kWait, kWait, {Fake::Fail, "Connection refused"},
                 "Connection refused"},
        TaskCase{"TwoErrorsInJoinOrder", {Fake::Fail, "A"}, kWait, kWait, {Fake::Fail, "B"}, "A,B"},
        TaskCase{"ErrorsJoinedInJoinOrderNotEndOrder", {Fake::Fail, "A"}, {Fake::Fail, "W"},
                 {Fake::Fail, "U"}, {Fake::Fail, "D"}, "A,W,U,D"},
        TaskCase{"OutputEndingAloneDoesNotStopTheRun", kWait, {Fake::Fail, "W"}, kOk, kOk, "W"},
        TaskCase{"ThrowingTask", kWait, kWait, {Fake::Throw, "boom"}, {Fake::IgnoreToken, ""},
                 "panic:boom"},
        TaskCase{"ThrowingBlockingTask", {Fake::Throw, "db down"}, kWait, kWait,
                 {Fake::IgnoreToken, ""}, "panic:db down"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunFixture, StepsRunInOrderAndTheDecoderGetsTheParamsAndInitialMessages) {
  logs::Capture cap;
  last_number = 512;
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"crash_hook", "parse_params", "panic_hook",
                                             "last_passing_number"}));
  EXPECT_TRUE(cap.contains("Requesting passing from decoder from `512`", "norvoc"));
  EXPECT_EQ(initial_last, std::optional<std::optional<std::uint64_t>>(512));
  EXPECT_EQ(decoder_params, params);
  EXPECT_EQ(decoder_initial, (norvoc::InitialMessages{{1, 2, 3}}));
}

TEST_F(RunFixture, ParseErrorEndsTheRunBeforeTheHookAndAnyTask) {
  parse_error = "bad interface";
  EXPECT_EQ(run(), "bad interface");
  // The missing panic_hook entry shows that the run stopped right after parsing.
  EXPECT_EQ(calls, (std::vector<std::string>{"crash_hook", "parse_params"}));
}

TEST_F(RunFixture, StoreErrorEndsTheRunBeforeAnyTask) {
  store_error = "Can't connect to MySQL";
  bool decoder_called = false;
  parts.decoder_task = [&](auto...) -> asio::awaitable<common::TaskResult> {
    decoder_called = true;
    co_return std::nullopt;
  };
  EXPECT_EQ(run(), "Can't connect to MySQL");
  EXPECT_FALSE(decoder_called);
}

// Finding no address counts as a normal end, not an error. As last_passing_number is absent from
// calls, the store was not asked either.
TEST_F(RunFixture, AutoconnectWithoutAnAddressEndsNormallyBeforeAnythingIsMade) {
  logs::Capture cap;
  params.autoconnect = true;
  EXPECT_EQ(run(common::DecoderKind::amb, [] { return std::optional<std::string>(); }), std::nullopt);
  EXPECT_TRUE(cap.contains("No decoder found", "norvoc"));
  EXPECT_EQ(calls, (std::vector<std::string>{"crash_hook", "parse_params", "panic_hook"}));
}

TEST_F(RunFixture, AutoconnectAddressReplacesTheInterfaceAndKeepsThePort) {
  logs::Capture cap;
  params.autoconnect = true;
  params.decoder_port = 8899;
  EXPECT_EQ(run(common::DecoderKind::vostok, [] { return std::optional<std::string>("10.10.100.254"); }),
            std::nullopt);
  EXPECT_TRUE(cap.contains("Connecting to 10.10.100.254...", "norvoc"));
  EXPECT_EQ(decoder_params.interface_name, "10.10.100.254");
  EXPECT_EQ(decoder_params.decoder_port, 8899);
}

// Unlike an exception in a task, one from the provider comes back as its bare text, without the
// "panicked" wording.
TEST_F(RunFixture, AProviderThatFailsEndsTheRunWithItsError) {
  params.autoconnect = true;
  auto r = run(common::DecoderKind::amb,
               []() -> std::optional<std::string> { throw std::runtime_error("no network"); });
  EXPECT_EQ(r, "no network");
}

TEST_F(RunFixture, TheProviderIsNotCalledWithoutAutoconnect) {
  bool called = false;
  EXPECT_EQ(run(common::DecoderKind::amb, [&] {
              called = true;
              return std::optional<std::string>("x");
            }),
            std::nullopt);
  EXPECT_FALSE(called);
}

TEST_F(RunFixture, SwitchedOffOutputsArePlaceholders) {
  logs::Capture cap;
  params = norvoc::Params{};
  params.query_db_on_startup = true;
  EXPECT_EQ(run(), std::nullopt);
  for (const char* name : {"DB", "WS", "UDP", "RR_file"}) {
    EXPECT_TRUE(cap.contains(std::string("Inactivated task ") + name, "norvoc")) << name;
  }
  EXPECT_TRUE(cap.contains("No last passing query without database", "norvoc"));
  // Constructing in place gives a filled outer optional around an empty inner one:
  // initial_messages was called, but without a number. A plain nullopt would mean it was never
  // called.
  EXPECT_EQ(initial_last, std::optional<std::optional<std::uint64_t>>(std::in_place));
}

TEST_F(RunFixture, EveryOutputSeesAPassingSentRightAtStart) {
  logs::Capture cap;
  db_receives = true;
  udp_counts = true;
  decoder_body = [this, &cap](common::Sender<p3::Passing> tx,
                        common::CancellationToken) -> asio::awaitable<common::TaskResult> {
    // Sent as the decoder's first step, so an output that began listening only later would miss
    // it.
    tx.send(passing(1));
    const bool all = co_await eventually([&] {
      return db_got && udp_got == 1 && rr_written == 1 && cap.find(">>> ").size() == 1;
    });
    co_return all ? std::nullopt : common::TaskResult("an output missed the first passing");
  };
  EXPECT_EQ(run(), std::nullopt);
}

// The RaceResult file must lose nothing: while its writer is stuck the decoder's waiting
// send is held once the file is a full channel behind, while the live UDP output has every
// passing sent so far; once the writer goes on, every passing reaches the file.
TEST_F(RunFixture, ASlowFileHoldsTheDecoderBackAndLosesNothing) {
  logs::Capture cap;
  parts.channel_capacity = 4;
  udp_counts = true;
  rr_block_first = true;
  // The database output fails at once. Its early end must neither stop the run nor hold up the
  // sends, and its error must still be the final result.
  db = Fake{Fake::Fail, "A"};
  decoder_body = [this](common::Sender<p3::Passing> tx,
                        common::CancellationToken) -> asio::awaitable<common::TaskResult> {
    using namespace asio::experimental::awaitable_operators;
    // One at a time, so that the live UDP output (a plain receiver) never falls behind.
    int sent = 0;
    // Gives false when the send is still held after 300 ms, or when UDP doesn't get the passing. A
    // held send leaves sent unchanged, so the same passing is tried again later.
    auto send_one = [&]() -> asio::awaitable<bool> {
      asio::steady_timer held(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      auto r = co_await (tx.send_wait(passing(sent)) || held.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return false;
      ++sent;
      co_return co_await eventually([&] { return udp_got == sent; });
    };
    // Tries passings 0 to 10. If all eleven go through, sent is 11 and the writer's standstill had
    // no effect; a stop caused by UDP shows as udp_got differing from sent.
    while (sent <= 10 && co_await send_one()) {
    }
    if (sent > 10) co_return "the decoder was not held back";
    if (udp_got != sent) co_return "udp was held back";
    rr_release.cancel();
    while (sent <= 10) {
      if (!co_await send_one()) co_return "held after the file went on";
    }
    if (!co_await eventually([&] { return rr_written == 11; })) co_return "the file lost passings";
    co_return std::nullopt;
  };
  EXPECT_EQ(run(), "A");
  // Exactly eleven also rules out duplicates: a held send that was given up and yet delivered
  // would make the retry a second copy.
  EXPECT_EQ(rr_written, 11);
  EXPECT_EQ(cap.find(">>> ").size(), 11u);
  EXPECT_FALSE(cap.contains("Ending logging loop"));
}

// Uses the default parts with only the parsing replaced; both runs end before any task starts. The
// first shows the error printed in quotes with its inner quotes escaped and exit code 1, the
// second that finding no decoder gives code 0 and prints nothing.
TEST(ConverterMain, ErrorLineAndExitCodes) {
  norvoc::RunParts parts = norvoc::default_run_parts();
  parts.parse_params = [](common::DecoderKind, int, char**) -> common::Result<norvoc::Params> {
    return common::make_error("bad \"INTERFACE\"");
  };
  char arg0[] = "x";
  char* argv[] = {arg0, nullptr};
  ::testing::internal::CaptureStderr();
  const int code = norvoc::converter_main(common::DecoderKind::amb, {}, 1, argv, parts);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Error: \"bad \\\"INTERFACE\\\"\"\n");

  norvoc::Params p;
  p.autoconnect = true;
  parts.parse_params = [p](common::DecoderKind, int, char**) -> common::Result<norvoc::Params> {
    return p;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(norvoc::converter_main(common::DecoderKind::amb,
                                   [] { return std::optional<std::string>(); }, 1, argv, parts),
            0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

TEST(DefaultRunParts, EveryPartIsWired) {
  const auto parts = norvoc::default_run_parts();
  // An empty part converts to false. This also covers cut_tail, which the fixture above never
  // sets, and the checks below pin the defaults that the fixture's tests override.
  EXPECT_TRUE(parts.install_crash_hook && parts.parse_params && parts.install_panic_log_hook &&
              parts.report_task_panic && parts.last_passing_number && parts.database_task &&
              parts.websocket_server && parts.udp_broadcast && parts.rr_file.append && parts.rr_file.cut_tail &&
              parts.initial_messages && parts.decoder_task);
  EXPECT_EQ(parts.channel_capacity, 64000u);
  EXPECT_EQ(parts.end_pause, std::chrono::milliseconds(100));
}

}  // namespace
