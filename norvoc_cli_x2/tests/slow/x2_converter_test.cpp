// The norvoc_x2 program end to end, as a child process: mock mode to a WebSocket client, SDK
// mode against the fake SDK library, and what never reaches its log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/testing/child_process.hpp"
#include "common/testing/env.hpp"

namespace {

using namespace std::chrono_literals;
using norvoc_testing::ChildProcess;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace asio = boost::asio;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A WebSocket client of the converter's output.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port) : ws_(io_) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      try {
        beast::get_lowest_layer(ws_).connect(
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        return;
      } catch (const std::exception&) {
        beast::get_lowest_layer(ws_).close();
        if (std::chrono::steady_clock::now() > give_up) throw;
        std::this_thread::sleep_for(100ms);
      }
    }
  }
  // The next text message, or "" after 10 s without one.
  std::string next() {
    beast::get_lowest_layer(ws_).expires_after(10s);
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return {};
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
};

// A scratch folder, removed at the end.
struct Scratch {
  Scratch() : path(norvoc_testing::make_temp_dir("norvoc-x2-")) {}
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Sets an environment variable for the children started while it lives, then puts back the
// value it had.
struct Env {
  Env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    norvoc_testing::set_env(name, value);
  }
  ~Env() {
    if (old_) {
      norvoc_testing::set_env(name_, *old_);
    } else {
      norvoc_testing::unset_env(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// The variable naming the folders a program loads shared libraries from.
#ifdef _WIN32
constexpr const char* kLibraryPath = "PATH";
constexpr const char* kSdkFile = "MylapsSDK.dll";
#else
constexpr const char* kLibraryPath = "LD_LIBRARY_PATH";
constexpr const char* kSdkFile = "libMylapsSDK.so";
#endif

ChildProcess x2(std::vector<std::string> args) {
  args.insert(args.begin(), {NORVOC_X2_BINARY, "--skip_telemetry_upload"});
  return ChildProcess(std::move(args));
}

TEST(X2Converter, MockModeReachesAWebSocketClient) {
  const auto port = free_port();
  auto run = x2({"x2.local", "timer", "s3cret", "-m", "-w", std::to_string(port), "-v"});
  WsClient client(port);
  const std::string first = client.next();
  const std::string second = client.next();
  ASSERT_FALSE(first.empty()) << run.stderr_text();
  EXPECT_EQ(first.rfind(R"({"msg":"PASSING","decoder_id":"mock","passing_number":)", 0), 0u) << first;
  EXPECT_NE(first.find(R"("transponder":232323,)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("tran_code":"ID:232323","user_flags":999,"loop_id":"55"})"), std::string::npos)
      << first;
  // Consecutive numbers, a second apart.
  const auto number = [](const std::string& json) {
    const auto at = json.find("\"passing_number\":") + 17;
    return std::stoull(json.substr(at));
  };
  ASSERT_FALSE(second.empty()) << run.stderr_text();
  EXPECT_EQ(number(second), number(first) + 1);
  EXPECT_FALSE(run.wait(0ms).has_value()) << "mock mode ended: " << run.stderr_text();
  const auto log = run.stderr_text();
  EXPECT_NE(log.find("[Mock] Connection to timer:********@x2.local"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST(X2Converter, MockModeStopsOnSigterm) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SIGTERM to send to another program";
#else
  auto run = x2({"x2.local", "timer", "s3cret", "-m"});
  ASSERT_TRUE(run.wait_for_stderr(R"("passing_number":1,)", 10s)) << run.stderr_text();
  run.send_signal(SIGTERM);
  EXPECT_EQ(run.wait(10s), 0) << run.stderr_text();
  EXPECT_NE(run.stderr_text().find("Stopping on SIGTERM"), std::string::npos) << run.stderr_text();
#endif
}

TEST(X2Converter, SdkModeAgainstTheFakeLibrary) {
  Scratch dir;
  const auto gate = dir.path / "gate";
  const auto gate2 = dir.path / "gate2";
  const auto calls = dir.path / "calls";
  {
    std::ofstream script(dir.path / "script");
    script << "name 101 Anna\n"
           << "pump 1 connect 1\n"
           << "pump 1 state 5\n"
           << "pump 2 wait_file " << gate.string() << "\n"
           << "pump 3 passing 2 0 7 101 3 1700000000123456 262144 77\n"
           << "pump 3 passing 2 0 8 102 3 1700000000223456 0 78\n"
           << "pump 4 trigger 1 1 9 101 4 1700000000323456 8\n"
           << "pump 5 wait_file " << gate2.string() << "\n"
           << "pump 6 state 9\n";
  }
  Env library(kLibraryPath, NORVOC_X2_FAKE_SDK_DIR);
  Env script("NORVOC_X2_FAKE_SCRIPT", (dir.path / "script").string());
  Env call_log("NORVOC_X2_FAKE_CALLS", calls.string());
  const auto port = free_port();
  auto run = x2({"x2.local", "timer", "s3cret", "-p", "-t", "-x", "30", "-w", std::to_string(port), "-v"});
  WsClient client(port);
  std::ofstream(gate).put('\n');
  const std::string expected[] = {
      R"({"msg":"PASSING","decoder_id":"00:11:22:33:44:55","passing_number":7,"transponder":101,)"
      R"("rtc_time":"2023-11-14T23:13:20.123+01:00","strength":77.0,"resend":true,)"
      R"("tran_code":"Anna","user_flags":262144,"loop_id":"3"})",
      R"({"msg":"PASSING","decoder_id":"00:11:22:33:44:55","passing_number":8,"transponder":102,)"
      R"("rtc_time":"2023-11-14T22:13:20.223+00:00","strength":78.0,"resend":true,)"
      R"("tran_code":"","user_flags":0,"loop_id":"3"})",
      R"({"msg":"PASSING","decoder_id":"00:11:22:33:44:55","passing_number":9,"transponder":101,)"
      R"("rtc_time":"2023-11-15T00:13:20.323+02:00","resend":false,"tran_code":"Anna",)"
      R"("user_flags":0,"loop_id":"4"})",
  };
  for (const auto& e : expected) EXPECT_EQ(client.next(), e) << run.stderr_text();
  std::ofstream(gate2).put('\n');

  // The server closes the connection: the run ends with its text and exit code 1.
  EXPECT_EQ(run.wait(15s), 1) << run.stderr_text();
  const auto log = run.stderr_text();
  EXPECT_NE(log.find("Error: \"Server forced a connection close\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(">>> " + expected[0]), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;

  std::ifstream in(calls);
  const std::string call_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The password reaches the library, and only the library.
  EXPECT_NE(call_text.find("mta_connect(mta, x2.local, timer, s3cret, 1)"), std::string::npos) << call_text;
  EXPECT_NE(call_text.find("mta_eventdata_handle_alloc_live_with_resend(mta, 1699998200000000)"),
            std::string::npos)
      << call_text;
}

TEST(X2Converter, SdkModeWithoutTheLibraryEndsWithAClearError) {
  Scratch empty;
  Env library(kLibraryPath, empty.path.string());
  auto run = x2({"x2.local", "timer", "s3cret", "-p"});
  EXPECT_EQ(run.wait(15s), 1) << run.stderr_text();
  EXPECT_NE(run.stderr_text().find(std::string("Error: \"Unable to load the MyLaps X2 SDK library ") + kSdkFile + ": "),
            std::string::npos)
      << run.stderr_text();
#ifdef _WIN32
  // Windows' "module not found" (126) alone would not say which module, nor where to put it.
  EXPECT_NE(run.stderr_text().find(" (os error 126): MylapsSDK.dll was not found; it was looked for in the "
                                   "program's folder "),
            std::string::npos)
      << run.stderr_text();
#endif
}

TEST(X2Converter, NoPasswordInTheVerboseLog) {
  // The store can't be reached (nothing listens on port 9): the run ends at start, after
  // logging the database URL and, in its error, the store's reason.
  auto run = x2({"x2.local", "timer", "x2secret", "-m", "-v", "-c", "500", "-b",
                 "mysql://dbuser:dbsecret@127.0.0.1:9/norvoc"});
  EXPECT_EQ(run.wait(15s), 1) << run.stderr_text();
  const auto log = run.stderr_text();
  EXPECT_NE(log.find("mysql://dbuser:****@127.0.0.1:9/norvoc"), std::string::npos) << log;
  EXPECT_EQ(log.find("dbsecret"), std::string::npos) << log;
  EXPECT_EQ(log.find("x2secret"), std::string::npos) << log;
  EXPECT_NE(log.find("Error: "), std::string::npos) << log;
}

TEST(X2Converter, UsageErrorsAndMissingCredentials) {
  EXPECT_EQ(x2({"x2.local", "timer"}).wait(15s), 2);
  auto empty = x2({"x2.local", "timer", ""});
  EXPECT_EQ(empty.wait(15s), 1);
  EXPECT_NE(empty.stderr_text().find("Error: \"MyLaps X2 password missing\""), std::string::npos)
      << empty.stderr_text();
}

}  // namespace
