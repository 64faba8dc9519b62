// The AMB converter end to end: the norvoc_amb program against a fake P3 decoder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "p3/helpers.hpp"
#include "p3/responser.hpp"

#include "common/testing/child_process.hpp"
#include "port/tests/fake_decoder.hpp"
#include "port/tests/netns.hpp"
#include "port/tests/p3_test_frames.hpp"

namespace {

using namespace std::chrono_literals;
using norvoc_testing::ChildProcess;

// Puts the program and the telemetry switch ahead of the test's own arguments, so each test lists
// just what it varies.
ChildProcess converter(std::vector<std::string> args) {
  args.insert(args.begin(), {NORVOC_AMB_BINARY, "--skip_telemetry_upload"});
  return ChildProcess(std::move(args));
}

TEST(AmbConverter, PassingsAreLoggedAndALostDecoderIsReconnected) {
  port::testing::FakeDecoder decoder;
  auto run = converter({"127.0.0.1:" + std::to_string(decoder.port())});
  ASSERT_TRUE(decoder.accept(10s)) << run.stderr_text();
  const auto bytes = port::testing::join({port::testing::passing_frame(1, 101), port::testing::passing_frame(2, 102)});
  // Both frames form one run of bytes, split after byte 20 with a pause, so the converter can't
  // count on one read holding everything sent.
  decoder.write({bytes.begin(), bytes.begin() + 20});
  std::this_thread::sleep_for(100ms);
  decoder.write({bytes.begin() + 20, bytes.end()});
  EXPECT_TRUE(run.wait_for_stderr(R"(>>> {"msg":"PASSING","decoder_id":"0A87E5","passing_number":1,)", 5s))
      << run.stderr_text();
  EXPECT_TRUE(run.wait_for_stderr(R"("passing_number":2,)", 5s)) << run.stderr_text();

  decoder.close_client();
  EXPECT_TRUE(run.wait_for_stderr("disconnected, reconnecting...", 5s)) << run.stderr_text();
  // A second accept succeeds only if the converter dials again by itself; passing 3 then shows
  // that the new connection is also parsed.
  ASSERT_TRUE(decoder.accept(5s)) << run.stderr_text();
  decoder.write(port::testing::passing_frame(3, 103));
  EXPECT_TRUE(run.wait_for_stderr(R"("passing_number":3,)", 5s)) << run.stderr_text();
  // A zero wait just polls: no value means that the process is still running.
  EXPECT_FALSE(run.wait(0ms).has_value()) << "the converter ended: " << run.stderr_text();
}

TEST(AmbConverter, RefusedConnectionEndsWithTheErrorAndExitCode1) {
  // The fake decoder lives only long enough to supply a port number. It is gone before the
  // converter starts, so the connection is refused instead of timing out.
  std::uint16_t port;
  {
    port::testing::FakeDecoder gone;
    port = gone.port();
  }
  auto run = converter({"127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(run.wait(15s), 1);
#ifdef _WIN32
  // Wine words the system's text its own way: the code is what counts.
  EXPECT_NE(run.stderr_text().find(R"x(Error: "Error connecting decoder: TCP: ConnectionRefused (os error 10061: \")x"),
            std::string::npos)
      << run.stderr_text();
#else
  // The x delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early. The backslashes are literal: the program
  // prints the inner quotes escaped.
  EXPECT_NE(run.stderr_text().find(R"x(Error: "Error connecting decoder: TCP: ConnectionRefused (os error 111: \"Connection refused\")")x"),
            std::string::npos)
      << run.stderr_text();
#endif
}

TEST(AmbConverter, UnreachableDecoderTimesOutWithExitCode1) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  // The address is given without a port, and the expected message shows 5403 filled in.
  auto run = converter({"-m", "500", "10.0.0.5"});
  EXPECT_EQ(run.wait(15s), 1);
  EXPECT_NE(run.stderr_text().find(R"(Error: "timeout while connecting to server : TCP: 10.0.0.5:5403")"),
            std::string::npos)
      << run.stderr_text();
}

TEST(AmbConverter, AutoconnectWithoutDecodersEndsNormally) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  const auto start = std::chrono::steady_clock::now();
  auto run = converter({"--autoconnect"});
  EXPECT_EQ(run.wait(15s), 0) << run.stderr_text();
  // The clock starts before the process does, so start-up time counts too. The lower bound catches
  // a search that gives up at once instead of waiting for answers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
  EXPECT_NE(run.stderr_text().find("No decoder found"), std::string::npos) << run.stderr_text();
}

#ifndef _WIN32
// A decoder that answers discovery. The converter's own request socket holds UDP port 5403,
// so the fake one watches the namespace's UDP traffic through a raw socket instead of binding
// that port, and answers the request with its address, 127.0.0.1.
std::future<bool> answer_discovery() {
  // Opened on the calling thread, before the function returns, so a request sent right afterwards
  // is queued even if the task hasn't started. The caller must already be in the private
  // namespace, as a socket belongs to the one it was created in.
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  return std::async(std::launch::async, [raw] {
    if (raw < 0) return false;
    const auto request = p3::discovery_request_frame();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      pollfd p{raw, POLLIN, 0};
      // The 200 ms limit lets the loop check its deadline even when no traffic arrives.
      if (::poll(&p, 1, 200) <= 0) continue;
      std::uint8_t packet[2048];
      const auto n = ::recv(raw, packet, sizeof packet, 0);
      // A raw IPv4 socket delivers the IP header too: 28 bytes are the smallest IP header (20)
      // plus the UDP header (8).
      if (n < 28) continue;
      // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes, so
      // the payload starts at 28.
      const std::size_t ip_header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
      const std::size_t udp_payload = ip_header + 8;
      const unsigned dest_port = packet[ip_header + 2] * 256u + packet[ip_header + 3];
      // The port is sent high byte first: 21 * 256 + 27 = 5403. The length is compared before the
      // content, so only a packet of exactly the request's size is matched byte by byte.
      seen = dest_port == 5403 && static_cast<std::size_t>(n) == udp_payload + request.size() &&
             std::equal(request.begin(), request.end(), packet + udp_payload);
    }
    ::close(raw);
    if (!seen) return false;
    std::this_thread::sleep_for(200ms);
    auto frame = p3::begin_frame(p3::kTorNetworkSettings, 0x42);
    // The address goes in lowest byte first, so 1, 0, 0, 127 stands for 127.0.0.1.
    p3::append_field(frame, 0x08, std::vector<std::uint8_t>{1, 0, 0, 127});
    p3::append_field_u32(frame, 0x81, 0x000A87E5);
    const auto answer = p3::finish_frame(std::move(frame));
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sock(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    // Without this option the system refuses to send to the broadcast address, and the exception
    // would surface from the future's get().
    sock.set_option(boost::asio::socket_base::broadcast(true));
    sock.send_to(boost::asio::buffer(answer),
                 boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::broadcast(), 5303));
    return true;
  });
}

// The order matters: the decoder listens before its address is announced, and the watcher is open
// before the converter can send its request. Waiting on the future then separates a missing
// request from a failed connection.
TEST(AmbConverter, AutoconnectFindsTheDecoderAndReadsItsPassings) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  port::testing::FakeDecoder decoder(5403);
  auto discovery = answer_discovery();
  auto run = converter({"--autoconnect"});
  EXPECT_TRUE(discovery.get()) << "no discovery request seen: " << run.stderr_text();
  ASSERT_TRUE(decoder.accept(10s)) << run.stderr_text();
  EXPECT_NE(run.stderr_text().find("Connecting to 127.0.0.1..."), std::string::npos) << run.stderr_text();
  decoder.write(port::testing::passing_frame(7, 707));
  EXPECT_TRUE(run.wait_for_stderr(R"("passing_number":7,"transponder":707)", 5s)) << run.stderr_text();
}
#else
// Keeps the test's name in the Windows results, reported as skipped with its reason instead of
// being absent.
TEST(AmbConverter, AutoconnectFindsTheDecoderAndReadsItsPassings) {
  GTEST_SKIP() << "SKIPPED: the fake decoder watches the converter's discovery request through a "
                  "raw socket, which Windows programs can't open";
}
#endif

}  // namespace
