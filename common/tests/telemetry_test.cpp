#include "common/telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.hpp"
#include "common/testing/env.hpp"
#include "common/testing/sockets.hpp"
#include "logs/log.hpp"

namespace {

using norvoc_testing::socket_t;

// A one-request-at-a-time HTTP server on 127.0.0.1 that answers every request with the
// status and body it was given and keeps what it received.
class TinyHttpServer {
 public:
  TinyHttpServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    norvoc_testing::socklen_type len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttpServer() {
    ::shutdown(fd_, norvoc_testing::kShutBoth);
    norvoc_testing::close_socket(fd_);
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits (generously) for the first request; empty when none came.
  std::string wait_request(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [this] { return !requests_.empty(); });
    return requests_.empty() ? std::string() : requests_.front();
  }
  std::size_t request_count() {
    std::lock_guard lock(m_);
    return requests_.size();
  }

 private:
  void serve() {
    for (;;) {
      const socket_t c = ::accept(fd_, nullptr, nullptr);
      if (!norvoc_testing::valid_socket(c)) return;
      std::string req;
      char buf[4096];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        const auto end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::smatch m;
          const std::string head = req.substr(0, end);
          std::size_t length = 0;
          if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) {
            length = std::stoul(m[1].str());
          }
          want = end + 4 + length;
        }
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
      {
        std::lock_guard lock(m_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      ::send(c, reply.data(), static_cast<int>(reply.size()), norvoc_testing::kNoSignal);
      norvoc_testing::close_socket(c);
    }
  }

  int status_;
  std::string body_;
  socket_t fd_ = norvoc_testing::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
};

class Telemetry : public testing::Test {
 protected:
  void SetUp() override {
    // Loopback traffic only, never through a proxy of the environment.
    norvoc_testing::set_env("no_proxy", "*");
    norvoc_testing::set_env("NO_PROXY", "*");
  }
};

const std::string kVersion = "7.5.0/0123456789abcdef0123456789abcdef01234567";

common::LogServerRequest sample() {
  return {"f0e1d2c3-0000-5000-8000-000000000001", kVersion, "norvoc-amb", "linux", "x86_64",
          "amb", "mysql"};
}

TEST_F(Telemetry, PostsTheExactRecordToLogs) {
  TinyHttpServer server(200, R"({"version":")" + kVersion + R"("})");
  logs::Capture cap("debug");
  common::upload_telemetry(server.endpoint(), sample());
  const std::string req = server.wait_request();
  EXPECT_EQ(req.rfind("POST /logs HTTP/1.1\r\n", 0), 0U) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
  const std::string body = req.substr(req.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, R"({"machine_uuid":"f0e1d2c3-0000-5000-8000-000000000001","version":")" +
                      kVersion +
                      R"(","app":"norvoc-amb","os":"linux","arch":"x86_64","decoder_type":"amb","db_type":"mysql"})");
  EXPECT_TRUE(cap.records().empty());  // same version: nothing to say
}

struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  const char* notice;  // expected info record, "" for none
};

class TelemetryReplies : public Telemetry, public testing::WithParamInterface<ReplyCase> {};

TEST_P(TelemetryReplies, NoticeOnlyForANewerVersion) {
  const auto& c = GetParam();
  TinyHttpServer server(c.status, c.body);
  logs::Capture cap("debug");
  common::upload_telemetry(server.endpoint(), sample());
  EXPECT_EQ(server.request_count(), 1U);
  const auto recs = cap.records();
  if (std::string(c.notice).empty()) {
    EXPECT_TRUE(recs.empty()) << recs.front().message;
  } else {
    ASSERT_EQ(recs.size(), 1U);
    EXPECT_EQ(recs[0].level, logs::Level::Info);
    EXPECT_EQ(recs[0].target, "logs");
    EXPECT_EQ(recs[0].message.rfind(c.notice, 0), 0U) << recs[0].message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TelemetryReplies,
    testing::Values(
        ReplyCase{"same_version", 200, R"({"version":")" + kVersion + R"("})", ""},
        ReplyCase{"same_version_blanks", 200, R"({"version":"  )" + kVersion + R"(
"})", ""},
        ReplyCase{"newer_version", 200, R"({"version":"7.6.0/abc","extra":1})",
                  "New version 7.6.0/abc available, download from http"},
        ReplyCase{"status_404", 404, R"({"version":"9.9.9"})", ""},
        ReplyCase{"status_500", 500, R"({"version":"9.9.9"})", ""},
        ReplyCase{"not_json", 200, "<html>hello</html>", ""},
        ReplyCase{"version_not_text", 200, R"({"version":7})", ""},
        ReplyCase{"no_version", 200, R"({"latest":"9"})", ""},
        ReplyCase{"too_large", 200, R"({"version":"9.9.9","pad":")" + std::string(100000, 'x') +
                                        R"("})", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Telemetry, RefusedPortGivesOneDebugRecord) {
  // A port that was just free and has nobody listening.
  std::uint16_t port = 0;
  {
    TinyHttpServer probe(200, "");
    port = static_cast<std::uint16_t>(std::stoi(probe.endpoint().substr(17)));
  }
  logs::Capture cap("debug");
  common::upload_telemetry("http://127.0.0.1:" + std::to_string(port), sample());
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1U);
  EXPECT_EQ(recs[0].level, logs::Level::Debug);
  EXPECT_EQ(recs[0].target, "logs");
  EXPECT_EQ(recs[0].message.rfind("Upload failed ", 0), 0U);
  EXPECT_GT(recs[0].message.size(), std::string("Upload failed ").size());
}

TEST_F(Telemetry, StartRunsOnItsOwnThreadAndLogsTheMachineId) {
  TinyHttpServer server(200, R"({"version":"8.0.0"})");
  logs::Capture cap("debug");
  common::start_telemetry_to(server.endpoint(), kVersion, "norvoc-amb", "rr", "");
  const std::string req = server.wait_request();
  ASSERT_FALSE(req.empty());
  const auto id = cap.find("Machine UUID: ", "logs");
  ASSERT_EQ(id.size(), 1U);
  EXPECT_NE(req.find(R"("decoder_type":"rr","db_type":"")"), std::string::npos) << req;
  EXPECT_NE(req.find(R"("machine_uuid":")" + id[0].message.substr(14) + "\""), std::string::npos);
  if (const auto raw = common::platform::raw_machine_id()) {
    EXPECT_EQ(req.find(*raw), std::string::npos) << "the raw machine id must never be sent";
  }
  // The notice comes from the upload thread once the answer is read.
  for (int i = 0; i < 3000 && !cap.contains("New version 8.0.0 available", "logs"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(cap.contains("New version 8.0.0 available", "logs"));
}

TEST_F(Telemetry, DevVersionIsNotUploaded) {
  TinyHttpServer server(200, "{}");
  logs::Capture cap("debug");
  common::start_telemetry_to(server.endpoint(), "7.5.0-dev", "norvoc-amb", "amb", "");
  EXPECT_TRUE(cap.contains("Machine UUID: ", "logs"));
  EXPECT_TRUE(cap.contains("Upload skipped for dev", "logs"));
  EXPECT_EQ(cap.records().size(), 2U);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(Telemetry, EmptyEndpointIsOneDebugRecord) {
  logs::Capture cap("debug");
  common::start_telemetry_to("", kVersion, "norvoc-amb", "amb", "");
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1U);
  EXPECT_EQ(recs[0].level, logs::Level::Debug);
}

TEST(MachineId, DerivedIdIsAStableUuidThatHidesTheRawId) {
  const std::string a = common::app_machine_uuid("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a, common::app_machine_uuid("0123456789abcdef0123456789abcdef"));
  EXPECT_NE(a, common::app_machine_uuid("0123456789abcdef0123456789abcdee"));
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
  EXPECT_EQ(a.find("0123456789abcdef"), std::string::npos);
}

TEST(TelemetryJson, EscapesTexts) {
  common::LogServerRequest r{"---", "v\"1", "a\\b", "linux", "x86_64", "amb", "my\nsql"};
  EXPECT_EQ(common::log_server_request_json(r),
            R"({"machine_uuid":"---","version":"v\"1","app":"a\\b","os":"linux","arch":"x86_64","decoder_type":"amb","db_type":"my\nsql"})");
}

}  // namespace
