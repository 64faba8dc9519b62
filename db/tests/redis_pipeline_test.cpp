// The Redis store's pipeline against a scripted loopback server: which passings are
// stored, refused or unreachable when the connection breaks part-way through a batch.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/sockets.hpp"
#include "db/store.hpp"
#include "db/tests/outcome_print.hpp"
#include "p3/testing/example_passing.hpp"

namespace {

using norvoc_testing::close_socket;
using norvoc_testing::readable_within;
using norvoc_testing::socket_t;
using norvoc_testing::valid_socket;

// Answers the commands of one connection at a time with the scripted replies, in order;
// an empty reply closes the connection instead. Records the commands' first words.
class ScriptedRedis {
 public:
  explicit ScriptedRedis(std::vector<std::string> replies) : replies_(replies.begin(), replies.end()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!valid_socket(listener_) || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("scripted redis: cannot listen");
    }
    norvoc_testing::socklen_type len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRedis() {
    stop();
    close_socket(listener_);
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The first word of every command answered or cut, in order (read after stop()).
  const std::vector<std::string>& commands() const { return commands_; }

 private:
  void serve() {
    while (!stop_) {
      if (!readable_within(listener_, 50)) continue;
      const socket_t fd = ::accept(listener_, nullptr, nullptr);
      if (valid_socket(fd)) serve_connection(fd);
    }
  }

  void serve_connection(socket_t fd) {
    std::string in;
    char buf[65536];
    while (!stop_) {
      if (!readable_within(fd, 50)) continue;
      const auto n = static_cast<norvoc_testing::ssize_type>(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      std::string out;
      std::string first_word;
      bool cut = false;
      while (!cut && take_command(in, first_word)) {
        commands_.push_back(first_word);
        const std::string reply = replies_.empty() ? std::string() : replies_.front();
        if (!replies_.empty()) replies_.pop_front();
        if (reply.empty()) {
          cut = true;
        } else {
          out += reply;
        }
      }
      if (!out.empty()) ::send(fd, out.data(), static_cast<int>(out.size()), norvoc_testing::kNoSignal);
      if (cut) break;
    }
    close_socket(fd);
  }

  // Removes one whole command (an array of bulk strings) from the front of `in`.
  static bool take_command(std::string& in, std::string& first_word) {
    if (in.empty() || in[0] != '*') return false;
    std::size_t pos = in.find("\r\n");
    if (pos == std::string::npos) return false;
    const long count = std::stol(in.substr(1, pos - 1));
    pos += 2;
    for (long i = 0; i < count; ++i) {
      const std::size_t eol = in.find("\r\n", pos);
      if (eol == std::string::npos || in[pos] != '$') return false;
      const std::size_t len = std::stoul(in.substr(pos + 1, eol - pos - 1));
      if (in.size() < eol + 2 + len + 2) return false;
      if (i == 0) first_word = in.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    in.erase(0, pos);
    return true;
  }

  std::deque<std::string> replies_;
  std::vector<std::string> commands_;
  socket_t listener_ = norvoc_testing::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<p3::Passing> five_passings() {
  std::vector<p3::Passing> batch;
  for (std::uint64_t n = 1; n <= 5; ++n) batch.push_back(p3::testing::example_passing(n));
  return batch;
}

const db::InsertOutcome kStored{};
const db::InsertOutcome kHsetRefused{db::InsertStatus::refused, "Can't save PASSING to Redis HSET"};
// Sent without an answer (the server may carry the HSET out): `unknown`, retried like an
// unreachable one; HSET by passing number makes the retry harmless.
const db::InsertOutcome kHsetUnknown{db::InsertStatus::unknown, "Can't save PASSING to Redis HSET"};
const db::InsertOutcome kPublishUnknown{db::InsertStatus::unknown, "Can't publish PASSING to Redis"};

struct Case {
  const char* name;
  std::vector<std::string> replies;  // "" cuts the connection
  std::vector<db::InsertOutcome> want;
  std::vector<std::string> commands;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RedisPipeline : public testing::TestWithParam<Case> {};

TEST_P(RedisPipeline, OutcomesFollowTheRepliesThatArrived) {
  ScriptedRedis server(GetParam().replies);
  auto store = db::connect_store("redis://127.0.0.1:" + std::to_string(server.port()), 2000, 1);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->insert_many(five_passings()), GetParam().want);
  store->reset();
  server.stop();
  EXPECT_EQ(server.commands(), GetParam().commands);
}

const std::vector<std::string> kFiveHsets{"HSET", "HSET", "HSET", "HSET", "HSET"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedisPipeline,
    testing::Values(
        Case{"all_stored",
             {":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n"},
             {kStored, kStored, kStored, kStored, kStored},
             concat(kFiveHsets, {"PUBLISH", "PUBLISH", "PUBLISH", "PUBLISH", "PUBLISH"})},
        // A refused HSET is not published; the others are.
        Case{"one_refused",
             {":1\r\n", "-WRONGTYPE no\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n"},
             {kStored, kHsetRefused, kStored, kStored, kStored},
             concat(kFiveHsets, {"PUBLISH", "PUBLISH", "PUBLISH", "PUBLISH"})},
        // Cut after three HSET replies: the first and third were stored but never
        // published, so they are retried too; the refused one stays refused; the last two
        // were sent and got no answer.
        Case{"cut_during_hset",
             {":1\r\n", "-WRONGTYPE no\r\n", ":1\r\n", ""},
             {kPublishUnknown, kHsetRefused, kPublishUnknown, kHsetUnknown, kHsetUnknown},
             {"HSET", "HSET", "HSET", "HSET"}},
        // Cut after two PUBLISH replies: those two are stored, the rest retried.
        Case{"cut_during_publish",
             {":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":0\r\n", ""},
             {kStored, kStored, kPublishUnknown, kPublishUnknown, kPublishUnknown},
             concat(kFiveHsets, {"PUBLISH", "PUBLISH", "PUBLISH"})}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
