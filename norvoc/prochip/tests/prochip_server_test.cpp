#include "norvoc/prochip/prochip_server.hpp"

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/testing/os_errors.hpp"

#include "logs/log.hpp"
#include "norvoc/decoder_task.hpp"
#include "norvoc/prochip/tests/prochip_test_client.hpp"
#include "norvoc/tests/test_support.hpp"
#include "port/tests/loop_runner.hpp"

namespace norvoc::prochip {
namespace {

using namespace std::chrono_literals;
using testing::ProchipTestClient;
using norvoc::testing_support::eventually_blocking;

norvoc::Params server_params(std::uint16_t port = 0, bool use_v1 = false) {
  norvoc::Params params;
  params.interface_name = "127.0.0.1";
  params.decoder_port = port;
  params.prochip_use_v1 = use_v1;
  return params;
}

// The server on loopback, on a pool of threads as in the converter.
struct Server {
  explicit Server(norvoc::Params params = server_params(), std::size_t capacity = 64)
      : channel(common::broadcast_channel<p3::Passing>(capacity)) {
    ProchipServerOptions options;
    options.on_listening = [this](std::uint16_t p) { listening.set_value(p); };
    runner.start(prochip_tcp_server(params, channel.first, token, options));
  }
  std::uint16_t port() {
    auto f = listening.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // The next passing's transponder code, or "" when none comes within the time.
  std::string next_code(std::chrono::milliseconds within = 5s) {
    auto r = channel.second.recv_for(within);
    return r ? r.value->tran_code.value_or("?") : "";
  }

  std::promise<std::uint16_t> listening;
  common::CancellationToken token;
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel;
  port::testing::LoopRunner runner{token, 4};
};

std::string passing_message(const std::string& sender, const std::string& code, int id) {
  return sender + "@Passing@c=" + code + "|utc=0@" + std::to_string(id) + "@$\n";
}
std::string passing_ack(const std::string& sender, int id) {
  return sender + "@AckPassing@" + std::to_string(id) + "@$\n";
}

TEST(ProchipServer, EachDecoderGetsExactlyItsOwnAcknowledgements) {
  Server server;
  const auto port = server.port();
  ProchipTestClient a(port), b(port);
  std::multiset<std::string> codes;
  for (int round = 1; round <= 20; ++round) {
    a.send(passing_message("DA", "A" + std::to_string(round), round));
    std::this_thread::sleep_for(1ms);
    b.send(passing_message("DB", "B" + std::to_string(round), 100 + round));
    EXPECT_EQ(a.read(passing_ack("DA", round).size()), passing_ack("DA", round));
    EXPECT_EQ(b.read(passing_ack("DB", 100 + round).size()), passing_ack("DB", 100 + round));
    codes.insert(server.next_code());
    codes.insert(server.next_code());
    EXPECT_TRUE(codes.count("A" + std::to_string(round)) && codes.count("B" + std::to_string(round))) << round;
  }
  EXPECT_EQ(a.read(1, 100ms), "");
  EXPECT_EQ(b.read(1, 100ms), "");
  EXPECT_EQ(codes.size(), 40u);
}

TEST(ProchipServer, MessageSplitAcrossReadsGivesOnePassing) {
  Server server;
  ProchipTestClient a(server.port());
  a.send("DA@Passing@c=SPLIT|u");
  std::this_thread::sleep_for(50ms);
  a.send("tc=0@7@$\r");
  std::this_thread::sleep_for(50ms);
  a.send("\nDA@Ping@$\n");
  const std::string acks = passing_ack("DA", 7) + "norvoc@AckPing@$\n";
  EXPECT_EQ(a.read(acks.size()), acks);
  EXPECT_EQ(server.next_code(), "SPLIT");
  EXPECT_EQ(server.next_code(100ms), "");
}

TEST(ProchipServer, StoreMessagesUnderV1) {
  Server server(server_params(0, true));
  ProchipTestClient a(server.port());
  a.send("DA@Store@0012345" + std::string("10:20:30.000") + std::string(12, 'x') + "230115" + "0@3@$\n");
  EXPECT_EQ(a.read(16), "DA@AckStore@3@$\n");
  EXPECT_EQ(server.next_code(), "0012345");
}

TEST(ProchipServer, AcknowledgesOnlyOnceAnOutputThatMustLoseNothingHasRoom) {
  Server server(server_params(), 2);
  auto durable = server.channel.first.subscribe_durable();
  ProchipTestClient a(server.port());
  a.send("DA@Passing@c=P1|utc=0@c=P2|utc=0@c=P3|utc=0@1@$\n");
  EXPECT_EQ(a.read(1, 300ms), "");  // room for two: the third waits, and so does the acknowledgement
  auto first = durable.recv_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value->tran_code, "P1");
  EXPECT_EQ(a.read(passing_ack("DA", 1).size()), passing_ack("DA", 1));
  for (const char* code : {"P2", "P3"}) {
    auto next = durable.recv_for(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next.value->tran_code, code);
  }
}

TEST(ProchipServer, ClosedConnectionEndsAndTheDecoderCanComeBack) {
  logs::Capture log("debug");
  Server server;
  const auto port = server.port();
  std::uint16_t first_port;
  {
    ProchipTestClient a(port);
    first_port = a.local_port();
    a.send("DA@Ping@");  // no line end: the decoder's last message, answered into a closed connection
    a.close();
  }
  const std::string gone = "Disconnected 127.0.0.1:" + std::to_string(first_port);
  EXPECT_TRUE(eventually_blocking([&] { return log.contains(gone, "norvoc::prochip::port_tcp_server"); }, 10s));
  ProchipTestClient again(port);
  again.send("$\nDA@Passing@c=BACK|utc=0@8@$\n");  // "$" alone is a line of its own now
  EXPECT_EQ(again.read(passing_ack("DA", 8).size()), passing_ack("DA", 8));
  EXPECT_EQ(server.next_code(), "BACK");
  EXPECT_EQ(log.find("Accepted 127.0.0.1:").size(), 2u);
  EXPECT_FALSE(log.contains("END read"));  // the first connection ended by itself, not by the token
}

// A decoder that sends its last messages and ends its sending side at once still reads: the
// acknowledgements queued for it are all written, in order, before the server closes. It
// reads them only after its end and through a small receive buffer, so the end of the stream
// reaches the server while many are still queued; rounds repeat the race.
TEST(ProchipServer, DecoderThatEndsItsSendingSideGetsEveryAcknowledgement) {
  Server server;
  const auto port = server.port();
  constexpr int kMessages = 4000;
  std::string messages, acks;
  for (int id = 1; id <= kMessages; ++id) {
    messages += passing_message("DA", "P", id);
    acks += passing_ack("DA", id);
  }
  for (int round = 1; round <= 25; ++round) {
    ProchipTestClient a(port, 4096);
    a.send(messages);
    a.end_sending();
    const std::string got = a.read(acks.size() + 1, 20s);  // one byte more: ends at the server's close
    ASSERT_EQ(got.size(), acks.size()) << "round " << round;
    EXPECT_EQ(got, acks) << "round " << round;
    EXPECT_TRUE(a.closed_by_server()) << "round " << round;
  }
}

// The decoder's last message before it ends its sending side, or closes, with or without a
// line end: its passings are handed on and, while the decoder still reads, it is acknowledged
// before the server closes.
TEST(ProchipServer, LastMessageBeforeTheEndIsPassedOnAndAcknowledged) {
  struct LastMessageRow {
    const char* name;
    std::string end;  // what follows the last message
    bool half_close = true;
  };
  const LastMessageRow rows[] = {
      {"lf_then_half_close", "\n"},
      {"no_line_end_then_half_close", ""},
      {"bare_cr_then_half_close", "\r"},
      {"no_line_end_then_close", "", false},
  };
  Server server;
  const auto port = server.port();
  int id = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++id;
    const std::string code = std::string("LAST") + std::to_string(id);
    ProchipTestClient a(port);
    a.send(passing_message("DA", "FIRST", 100 + id));
    EXPECT_EQ(a.read(passing_ack("DA", 100 + id).size()), passing_ack("DA", 100 + id));
    std::string last = passing_message("DA", code, id);
    last.pop_back();  // its LF
    a.send(last + row.end);
    if (row.half_close) {
      a.end_sending();
      EXPECT_EQ(a.read(passing_ack("DA", id).size() + 1, 10s), passing_ack("DA", id));
      EXPECT_TRUE(a.closed_by_server());
    } else {
      a.close();
    }
    EXPECT_EQ(server.next_code(), "FIRST");
    EXPECT_EQ(server.next_code(), code);
  }
  EXPECT_EQ(server.next_code(100ms), "");
}

// A connection whose reads fail (a reset) ends at the first failure: it is not read again in a
// loop, its unfinished message is dropped (the decoder sends it again, unacknowledged) and the
// server goes on with the other decoders.
TEST(ProchipServer, ReadErrorEndsOnlyThatConnectionOnce) {
  logs::Capture log("debug");
  Server server;
  const auto port = server.port();
  std::uint16_t reset_port;
  {
    ProchipTestClient a(port);
    reset_port = a.local_port();
    a.send("DA@Ping@$\n");
    ASSERT_EQ(a.read(17), "norvoc@AckPing@$\n");
    a.send("DA@Passing@c=CUT|utc=0@");
    std::this_thread::sleep_for(50ms);
    a.reset();
  }
  const std::string failed = "Disconnected 127.0.0.1:" + std::to_string(reset_port) + ", read error";
  EXPECT_TRUE(eventually_blocking([&] { return log.contains(failed, "norvoc::prochip::port_tcp_server"); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.find(failed).size(), 1u);
  EXPECT_EQ(server.next_code(100ms), "");
  ProchipTestClient b(port);
  b.send(passing_message("DB", "AFTER", 9));
  EXPECT_EQ(b.read(passing_ack("DB", 9).size()), passing_ack("DB", 9));
  EXPECT_EQ(server.next_code(), "AFTER");
}

TEST(ProchipServer, CancelWithIdleDecodersEndsPromptly) {
  logs::Capture log("debug");
  Server server;
  const auto port = server.port();
  ProchipTestClient a(port), b(port);
  a.send("DA@Ping@$\n");
  b.send("DB@Ping@$\n");
  ASSERT_EQ(a.read(17), "norvoc@AckPing@$\n");
  ASSERT_EQ(b.read(17), "norvoc@AckPing@$\n");
  server.token.cancel();
  const auto result = server.runner.wait(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_TRUE(a.closed_by_server());
  EXPECT_TRUE(b.closed_by_server());
}

TEST(ProchipServer, PortInUseEndsTheServerWithTheBindError) {
  logs::Capture log("debug");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  Server server(server_params(port));
  const auto result = server.runner.wait(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(norvoc_testing::display_os_error_is(**result, "", norvoc_testing::kAddressInUse));
  EXPECT_FALSE(log.contains("Listening on"));
}

TEST(ProchipServer, DecoderTaskReturnsTheBindErrorAndCancelsTheRun) {
  logs::Capture log("debug");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  common::CancellationToken token;
  auto passings = common::broadcast_channel<p3::Passing>(64);
  auto requests = common::broadcast_channel<common::DecoderRequest>(64);
  port::testing::LoopRunner runner{token, 2};
  runner.start(norvoc::decoder_task(common::DecoderKind::prochip, server_params(taken.local_endpoint().port()), {},
                                    passings.first, requests.first, token));
  const auto result = runner.wait(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(norvoc_testing::display_os_error_is(**result, "", norvoc_testing::kAddressInUse));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(log.contains("PC server Params {", "norvoc"));
}

TEST(ProchipServer, NoPassingReceiverLeftEndsTheServerWithAnError) {
  logs::Capture log("debug");
  Server server;
  const auto port = server.port();
  { auto gone = std::move(server.channel.second); }
  ProchipTestClient a(port);
  a.send(passing_message("DA", "LOST", 1));
  const auto result = server.runner.wait(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<std::string>("Can't send passing: channel closed"));
  EXPECT_TRUE(log.contains("Error processing message channel closed"));
  EXPECT_EQ(a.read(100, 200ms), "");  // never acknowledged: the decoder will send it again
}

}  // namespace
}  // namespace norvoc::prochip
