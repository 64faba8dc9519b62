/*
 * Runs decoder discovery over real UDP sockets, with each test entering a private network
 * namespace first. Where answers are wanted, a background task plays the decoders: it takes the
 * request, compares it with the expected frame and broadcasts prepared answers. User input and
 * output go through string streams, so the tests can check both the address chosen and what was
 * asked. The fake decoders must be listening before discovery starts, or the request would be
 * lost.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "logs/log.hpp"
#include "norvoc/amb_discovery.hpp"
#include "norvoc/provider_error.hpp"
#include "p3/helpers.hpp"
#include "p3/responser.hpp"
#include "port/tests/netns.hpp"
#include "common/testing/os_errors.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

// Decoders listen for the request on this port in these tests, so that the converter's own
// sender socket can keep the real request port.
constexpr std::uint16_t kFakeDecoderPort = 15403;

// The address goes in with its last byte first: {1, 0, 0, 127} is reported as 127.0.0.1. The id is
// shown to the user as four hexadecimal pairs, so 0x000A87E5 appears as 00:0A:87:E5.
std::vector<std::uint8_t> network_settings_frame(std::array<std::uint8_t, 4> ip_reversed, std::uint32_t id) {
  auto f = p3::begin_frame(p3::kTorNetworkSettings, 0x42);
  p3::append_field(f, 0x08, ip_reversed);
  p3::append_field_u32(f, 0x81, id);
  return p3::finish_frame(std::move(f));
}

// Answers one discovery request with the given frames, broadcast to the answer port.
std::future<bool> fake_decoders(std::vector<std::vector<std::uint8_t>> answers) {
  auto ready = std::make_shared<std::promise<void>>();
  auto ready_future = ready->get_future();
  auto done = std::async(std::launch::async, [answers = std::move(answers), ready] {
    asio::io_context io;
    udp::socket sock(io, udp::endpoint(udp::v4(), kFakeDecoderPort));
    sock.set_option(asio::socket_base::broadcast(true));
    // Signalled only after the bind, so a request sent from now on is queued on the socket even if
    // the receive has not begun.
    ready->set_value();
    std::array<std::uint8_t, 1024> buf{};
    udp::endpoint from;
    // Blocks until a datagram comes, so the caller has to run a discovery before it waits for the
    // returned future.
    const auto n = sock.receive_from(asio::buffer(buf), from);
    const bool request_ok = std::vector<std::uint8_t>(buf.begin(), buf.begin() + n) == p3::discovery_request_frame();
    std::this_thread::sleep_for(200ms);
    for (const auto& a : answers) {
      sock.send_to(asio::buffer(a), udp::endpoint(asio::ip::address_v4::broadcast(), 5303));
    }
    // The verdict travels through the future and is checked on the test's thread. The answers go
    // out even when the request was wrong.
    return request_ok;
  });
  ready_future.wait();
  return done;
}

// Only pointers to the streams are stored, so both must outlive the discovery call.
norvoc::DiscoveryOptions options(std::istream& in, std::ostream& out) {
  norvoc::DiscoveryOptions o;
  o.destination_port = kFakeDecoderPort;
  o.input = &in;
  o.output = &out;
  return o;
}

TEST(AmbDiscoveryNetns, NoAnswerFindsNothingAfterFourSeconds) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  logs::Capture cap("debug");
  std::istringstream in;
  std::ostringstream out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(norvoc::amb_discovery(options(in, out)), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of tolerance below four seconds; the upper one leaves two
  // seconds for a slow machine.
  EXPECT_GE(took, 3900ms);
  EXPECT_LE(took, 6s);
  EXPECT_TRUE(cap.contains("Discovering decoders...", "norvoc::amb_discovery"));
  EXPECT_TRUE(cap.contains("UDP discovery sent to 255.255.255.255:15403", "norvoc::amb_discovery"));
  EXPECT_TRUE(cap.contains("No decoders found", "norvoc::amb_discovery"));
  EXPECT_EQ(out.str(), "");
}

TEST(AmbDiscoveryNetns, OneDecoderAnsweringTwiceIsChosenWithoutAsking) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  logs::Capture cap("debug");
  const auto answer = network_settings_frame({1, 0, 0, 127}, 0x000A87E5);
  // Both answers carry the same address and must count as one decoder, as the logged length of 1
  // confirms. The input is empty and no output is expected, so a prompt would show up as a
  // failure.
  auto decoder = fake_decoders({answer, answer});
  std::istringstream in;
  std::ostringstream out;
  EXPECT_EQ(norvoc::amb_discovery(options(in, out)), "127.0.0.1");
  EXPECT_TRUE(decoder.get()) << "the decoder did not get the discovery request";
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(cap.contains("UDP discovery ip 127.0.0.1", "norvoc::amb_discovery"));
  EXPECT_TRUE(cap.contains("UDP discovery ip len 1", "norvoc::amb_discovery"));
}

TEST(AmbDiscoveryNetns, SeveralDecodersAreOfferedToTheUser) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  auto decoder = fake_decoders({network_settings_frame({1, 0, 0, 127}, 0x000A87E5),
                                network_settings_frame({2, 0, 0, 127}, 0x000A87E6)});
  // Picks the second entry; the list shown to the user counts from 1.
  std::istringstream in("2\n");
  std::ostringstream out;
  EXPECT_EQ(norvoc::amb_discovery(options(in, out)), "127.0.0.2");
  EXPECT_TRUE(decoder.get());
  EXPECT_EQ(out.str(),
            "Discovered decoders:\n"
            " 1 - 127.0.0.1 (00:0A:87:E5)\n"
            " 2 - 127.0.0.2 (00:0A:87:E6)\n"
            "Selected decoder 1..2; or Q to quit:\n");
}

TEST(AmbDiscoveryNetns, PortHeldByAnotherProgramStopsWithAClearError) {
  NORVOC_RUN_IN_PRIVATE_NETNS();
  asio::io_context io;
  // Bound until the end of the test, so discovery cannot open the same port.
  udp::socket holder(io, udp::endpoint(udp::v4(), 5403));
  std::istringstream in;
  std::ostringstream out;
  try {
    (void)norvoc::amb_discovery(options(in, out));
    // Without this a normal return would let the test pass.
    FAIL() << "discovery ran with its port taken";
  } catch (const norvoc::ProviderError& e) {
    EXPECT_TRUE(norvoc_testing::display_os_error_is(e.what(), "Unable to open UDP port 5403: ",
                                                    norvoc_testing::kAddressInUse));
  }
}

}  // namespace
