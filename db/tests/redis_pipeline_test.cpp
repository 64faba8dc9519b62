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
  // Every word of every command answered or cut, in order (read after stop()).
  const std::vector<std::vector<std::string>>& words() const { return words_; }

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
      std::vector<std::string> words;
      bool cut = false;
      while (!cut && take_command(in, words)) {
        commands_.push_back(words.at(0));
        words_.push_back(words);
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
  static bool take_command(std::string& in, std::vector<std::string>& words) {
    if (in.empty() || in[0] != '*') return false;
    std::size_t pos = in.find("\r\n");
    if (pos == std::string::npos) return false;
    const long count = std::stol(in.substr(1, pos - 1));
    pos += 2;
    words.clear();
    for (long i = 0; i < count; ++i) {
      const std::size_t eol = in.find("\r\n", pos);
      if (eol == std::string::npos || in[pos] != '$') return false;
      const std::size_t len = std::stoul(in.substr(pos + 1, eol - pos - 1));
      if (in.size() < eol + 2 + len + 2) return false;
      words.push_back(in.substr(eol + 2, len));
      pos = eol + 2 + len + 2;
    }
    in.erase(0, pos);
    return true;
  }

  std::deque<std::string> replies_;
  std::vector<std::string> commands_;
  std::vector<std::vector<std::string>> words_;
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

// Replies to the store's SCRIPT LOAD at its start: a server that refuses scripts, and one
// that loads the store script.
const std::string kNoScripts = "-ERR unknown command 'SCRIPT'\r\n";
const std::string kScriptLoaded = "$40\r\n" + std::string(40, 'a') + "\r\n";
// The store script's replies for the five passings of one call: each stored and published,
// the second refused.
const std::string kScriptStored = "*10\r\n" + [] {
  std::string pairs;
  for (int i = 0; i < 5; ++i) pairs += ":1\r\n:1\r\n";
  return pairs;
}();
const std::string kScriptSecondRefused =
    "*10\r\n:1\r\n:1\r\n-WRONGTYPE no\r\n:0\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n";
const std::string kNoScript = "-NOSCRIPT No matching script. Please use EVAL.\r\n";

struct PipelineCase {
  const char* name;
  std::vector<std::string> replies;  // "" cuts the connection; the first answers SCRIPT LOAD
  std::vector<db::InsertOutcome> want;
  std::vector<std::string> commands;  // after SCRIPT LOAD
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class RedisPipeline : public testing::TestWithParam<PipelineCase> {};

TEST_P(RedisPipeline, OutcomesFollowTheRepliesThatArrived) {
  ScriptedRedis server(GetParam().replies);
  auto store = db::connect_store("redis://127.0.0.1:" + std::to_string(server.port()), 2000, 1);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->insert_many(five_passings()), GetParam().want);
  store->reset();
  server.stop();
  ASSERT_FALSE(server.commands().empty());
  EXPECT_EQ(server.commands().front(), "SCRIPT");
  EXPECT_EQ(std::vector<std::string>(server.commands().begin() + 1, server.commands().end()), GetParam().commands);
}

const std::vector<std::string> kFiveHsets{"HSET", "HSET", "HSET", "HSET", "HSET"};
const std::vector<std::string> kFiveEvalshas{"EVALSHA", "EVALSHA", "EVALSHA", "EVALSHA", "EVALSHA"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedisPipeline,
    testing::Values(
        // A server that refuses scripts: HSET, then PUBLISH.
        PipelineCase{"all_stored",
             {kNoScripts, ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n"},
             {kStored, kStored, kStored, kStored, kStored},
             concat(kFiveHsets, {"PUBLISH", "PUBLISH", "PUBLISH", "PUBLISH", "PUBLISH"})},
        // A refused HSET is not published; the others are.
        PipelineCase{"one_refused",
             {kNoScripts, ":1\r\n", "-WRONGTYPE no\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n"},
             {kStored, kHsetRefused, kStored, kStored, kStored},
             concat(kFiveHsets, {"PUBLISH", "PUBLISH", "PUBLISH", "PUBLISH"})},
        // Cut after three HSET replies: the first and third were stored but never
        // published, so they are retried too; the refused one stays refused; the last two
        // were sent and got no answer.
        PipelineCase{"cut_during_hset",
             {kNoScripts, ":1\r\n", "-WRONGTYPE no\r\n", ":1\r\n", ""},
             {kPublishUnknown, kHsetRefused, kPublishUnknown, kHsetUnknown, kHsetUnknown},
             {"HSET", "HSET", "HSET", "HSET"}},
        // Cut after two PUBLISH replies: those two are stored, the rest retried.
        PipelineCase{"cut_during_publish",
             {kNoScripts, ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":1\r\n", ":0\r\n", ""},
             {kStored, kStored, kPublishUnknown, kPublishUnknown, kPublishUnknown},
             concat(kFiveHsets, {"PUBLISH", "PUBLISH", "PUBLISH"})},
        // The store script: one call stores and publishes the five.
        PipelineCase{"script_all_stored", {kScriptLoaded, kScriptStored}, {kStored, kStored, kStored, kStored, kStored},
                     {"EVALSHA"}},
        // A refused one did nothing; the others are stored and published.
        PipelineCase{"script_one_refused",
                     {kScriptLoaded, kScriptSecondRefused},
                     {kStored, kHsetRefused, kStored, kStored, kStored},
                     {"EVALSHA"}},
        // No answer: the call may have run, as a whole. The idle connection may have been
        // dead already, so the call goes once more on a fresh one (as passings that may be
        // stored), which gets no answer either.
        PipelineCase{"script_cut",
                     {kScriptLoaded, "", ""},
                     {kHsetUnknown, kHsetUnknown, kHsetUnknown, kHsetUnknown, kHsetUnknown},
                     {"EVALSHA", "EVALSHA"}},
        // The server lost the script: the call goes again with its text.
        PipelineCase{"script_lost_by_the_server",
                     {kScriptLoaded, kNoScript, kScriptStored},
                     {kStored, kStored, kStored, kStored, kStored},
                     {"EVALSHA", "EVAL"}}),
    [](const testing::TestParamInfo<PipelineCase>& info) { return std::string(info.param.name); });

// A retry tells the script which passings an earlier attempt sent without an answer, so
// that one it finds stored with its very text is not published again.
TEST(RedisPipelineRetry, SaysWhichPassingsMayBeStored) {
  // The first call gets no answer, on the idle connection nor on a fresh one.
  ScriptedRedis server({kScriptLoaded, "", "", "*4\r\n:-1\r\n:-1\r\n:1\r\n:1\r\n"});
  auto store = db::connect_store("redis://127.0.0.1:" + std::to_string(server.port()), 2000, 1);
  ASSERT_TRUE(store) << store.error();
  std::vector<db::StoreItem> items{{p3::testing::example_passing(1), {}}};
  EXPECT_EQ((*store)->insert_items(items), std::vector<db::InsertOutcome>{kHsetUnknown});
  std::vector<db::StoreItem> again{items[0], {p3::testing::example_passing(2), {}}};
  EXPECT_EQ((*store)->insert_items(again), (std::vector<db::InsertOutcome>{kStored, kStored}));
  store->reset();
  server.stop();
  // EVALSHA <sha> 1 PASSING PASSING, then <number> <json> <sent before> for each passing.
  std::vector<std::vector<std::pair<std::string, std::string>>> calls;
  for (const auto& w : server.words()) {
    if (w.at(0) != "EVALSHA") continue;
    calls.emplace_back();
    for (std::size_t i = 5; i + 2 < w.size(); i += 3) calls.back().emplace_back(w[i], w[i + 2]);
  }
  using Sent = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(calls, (std::vector<Sent>{{{"1", "0"}}, {{"1", "1"}}, {{"1", "1"}, {"2", "0"}}}));
}

}  // namespace
