/*
 * Runs the whole simulator in-process and talks to it as a client would, over TCP for passings,
 * status and answers and over UDP for discovery. Runs that need a conversation go through a helper
 * that starts the simulator on another thread and hands over its port once it listens. Runs
 * expected to fail at the start are called directly, as they return by themselves. The exit code
 * and the captured log records show how each run ended.
 */
#include "sim/run.hpp"

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/lib.hpp"
#include "p3/responser.hpp"
#include "p3/sim_frames.hpp"
#include "sim/exit_signal.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Runs the simulator on a thread; the port it listens on is known once `listening` is ready.
struct SimRun {
  // Must be declared before port, whose initializer takes the future from it.
  std::promise<std::uint16_t> port_promise;
  std::future<std::uint16_t> port = port_promise.get_future();
  std::shared_ptr<sim::ExitSignal> exit = std::make_shared<sim::ExitSignal>();
  std::future<int> code;

  SimRun(sim::SimParams settings, sim::RunConfig config = {}) {
    // Without a port from the test, 0 lets the system choose one, so runs don't collide with each
    // other or with a real simulator.
    config.tcp_port = config.tcp_port.value_or(0);
    config.exit = exit;
    // The callback keeps a pointer to this object, so the object must stay in place and outlive
    // the run.
    config.on_listening = [this](std::uint16_t p) { port_promise.set_value(p); };
    code = std::async(std::launch::async, [settings, config] {
      return sim::run_simulator(settings, config);
    });
  }
  // Requests the exit before waiting, since a run with long delays wouldn't end by itself. The
  // future is no longer valid if the test has already taken the code.
  ~SimRun() {
    exit->request(99);
    if (code.valid()) code.wait();
  }
  // Call it once per run: a future gives up its value on the first get().
  std::uint16_t wait_port() {
    EXPECT_EQ(port.wait_for(30s), std::future_status::ready);
    return port.get();
  }
};

tcp::socket connect(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return s;
}

// read_until may take in more than one line, so the caller must pass the same buffer each time or
// lose the surplus. getline drops the "\n" but keeps the "\r", and the line end is completed again
// on return.
std::string read_line(tcp::socket& s, asio::streambuf& buf) {
  asio::read_until(s, buf, "\r\n");
  std::istream is(&buf);
  std::string line;
  std::getline(is, line);
  return line + "\n";
}

TEST(SimRun, RrClientReceivesConsecutivePassingsThenTheRunEndsWithZero) {
  logs::Capture cap("debug");
  sim::SimParams settings;
  settings.decoder_type = sim::SimDecoderType::RR;
  settings.passing_numbers = {1, 6};
  settings.delay_range = {300, 300};
  SimRun run(settings);
  asio::io_context io;
  auto client = connect(io, run.wait_port());
  asio::streambuf buf;
  std::vector<std::uint64_t> numbers;
  // The first passings may go out before the client has connected, so the first number seen isn't
  // fixed. The numbers must then run without a gap up to 6, and at least three must arrive.
  while (numbers.empty() || numbers.back() < 6) {
    const auto line = read_line(client, buf);
    ASSERT_EQ(line.rfind("1;", 0), 0u) << line;
    // stoull stops at the semicolon after the passing number.
    numbers.push_back(std::stoull(line.substr(2)));
  }
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  EXPECT_GE(numbers.size(), 3u);
  ASSERT_EQ(run.code.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.code.get(), 0);
  EXPECT_TRUE(cap.contains("Listening on: "));
  EXPECT_TRUE(cap.contains("Reached max passing number, finished."));
  EXPECT_FALSE(cap.contains("auto-discovery"));
}

TEST(SimRun, AmbAnswersVersionAndTimeRequestsAndSendsStatus) {
  logs::Capture cap("debug");
  sim::SimParams settings;
  settings.passing_numbers = {1, 1000};
  // The long delay keeps passings out of the way, while the short status period brings the two
  // status frames needed quickly.
  settings.delay_range = {60000, 60000};
  sim::RunConfig config;
  config.status_period = 200ms;
  SimRun run(settings, config);
  asio::io_context io;
  auto client = connect(io, run.wait_port());

  // A version request and a time request in one write: both answers arrive, in order.
  auto request = p3::begin_frame(0x0003, 0);
  p3::append_empty_field(request, 0x01);
  auto version_request = p3::finish_frame(request);
  request = p3::begin_frame(0x0024, 0);
  p3::append_empty_field(request, 0x01);
  auto time_request = p3::finish_frame(request);
  std::vector<std::uint8_t> both = version_request;
  both.insert(both.end(), time_request.begin(), time_request.end());
  asio::write(client, asio::buffer(both));

  bool version = false, time = false;
  int status = 0;
  std::array<std::uint8_t, 1024> buf;
  // TCP keeps no frame borders: one read can end inside a frame or hold several. The incomplete
  // rest stays here for the next read.
  std::vector<std::uint8_t> pending;
  while (!(version && time && status >= 2)) {
    const auto n = client.read_some(asio::buffer(buf));
    // Read the raw frames: cut after each end byte.
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    for (auto it = std::find(pending.begin(), pending.end(), 0x8F); it != pending.end();
         it = std::find(pending.begin(), pending.end(), 0x8F)) {
      std::vector<std::uint8_t> frame(pending.begin(), it + 1);
      // Erasing invalidates the iterator, so the loop searches again from the start.
      pending.erase(pending.begin(), it + 1);
      const auto msg = p3::parse_frame(frame, false);
      if (msg.tor == 0x0003) version = true;
      if (msg.tor == 0x0024) {
        EXPECT_TRUE(version);  // the version answer comes first
        time = true;
      }
      if (msg.tor == 0x0002) ++status;
    }
  }
  EXPECT_TRUE(cap.contains("Use '-m <IP address>' to enable auto-discovery mode", "norvoc_sim"));
  EXPECT_TRUE(cap.contains("<<< [8E, 02", "norvoc_sim"));
}

TEST(SimRun, PortInUseEndsWith101) {
  logs::Capture cap("debug");
  asio::io_context io;
  // Takes a port on all addresses and holds it for the whole test, so the simulator can't open it.
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  sim::SimParams settings;
  sim::RunConfig config;
  config.tcp_port = busy.local_endpoint().port();
  EXPECT_EQ(sim::run_simulator(settings, config), 101);
  EXPECT_TRUE(cap.contains("Port opening error: ", "panic"));
}

TEST(SimRun, RrUsbBoxEndsWithOne) {
  logs::Capture cap("debug");
  sim::SimParams settings;
  settings.decoder_type = sim::SimDecoderType::RRUsbBox;
  sim::RunConfig config;
  config.tcp_port = 0;
  // No client connects here; the unsupported type must end the run by itself.
  EXPECT_EQ(sim::run_simulator(settings, config), 1);
  EXPECT_TRUE(cap.contains("Invalid dcoder type"));
}

// The system picks the number and the socket closes on return, which leaves the port for the
// simulator to bind.
std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

TEST(SimRun, DiscoveryAnswersEachDatagramAfterADelay) {
  logs::Capture cap("debug");
  asio::io_context io;
  udp::socket listener(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  sim::SimParams settings;
  settings.my_ip = std::array<std::uint8_t, 4>{192, 168, 1, 100};
  settings.delay_range = {60000, 60000};
  sim::RunConfig config;
  config.discovery.request_port = free_udp_port();
  config.discovery.answer_port = free_udp_port();
  // Answers are directed to this test's own socket, where they can be read.
  config.discovery.answer_to = listener.local_endpoint();
  SimRun run(settings, config);
  // Sending waits until the simulator is listening, since a datagram sent to a port not yet open
  // is lost.
  run.wait_port();
  udp::socket asker(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const udp::endpoint to(asio::ip::address_v4::loopback(), config.discovery.request_port);
  asker.send_to(asio::buffer(p3::discovery_request_frame()), to);
  // The content isn't examined: a single "x" must get the same answer as a proper request.
  asker.send_to(asio::buffer(std::string("x")), to);
  for (int i = 0; i < 2; ++i) {
    std::array<std::uint8_t, 1024> buf;
    udp::endpoint from;
    const auto start = std::chrono::steady_clock::now();
    const auto n = listener.receive_from(asio::buffer(buf), from);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
              p3::p3_network_settings_frame({192, 168, 1, 100}, std::string("0A87E5")));
    // Timing starts anew for each answer, so the second must also come at least 150 ms after the
    // first and the two can't arrive as a pair.
    EXPECT_GE(waited, 150ms);
    EXPECT_EQ(from.port(), config.discovery.answer_port);
  }
  EXPECT_TRUE(cap.contains("UDP connected", "norvoc_sim::udp"));
  EXPECT_TRUE(cap.contains("Starting autodiscovery loop...", "norvoc_sim::udp"));
  // 13 is the length of the request frame; the other datagram has only one byte.
  EXPECT_TRUE(cap.contains("Received UDP len 13", "norvoc_sim::udp"));
  EXPECT_TRUE(cap.contains("Response UDP len 23", "norvoc_sim::udp"));
}

TEST(SimRun, DiscoveryPortInUseEndsWith101) {
  logs::Capture cap("debug");
  asio::io_context io;
  udp::socket busy(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  sim::SimParams settings;
  settings.my_ip = std::array<std::uint8_t, 4>{10, 0, 0, 1};
  sim::RunConfig config;
  config.tcp_port = 0;
  config.discovery.request_port = free_udp_port();
  // Only the answer port is taken; the TCP and request ports are free, so the failure must come
  // from this one.
  config.discovery.answer_port = busy.local_endpoint().port();
  EXPECT_EQ(sim::run_simulator(settings, config), 101);
  EXPECT_TRUE(cap.contains(fmt::format("Unable to open UDP port {}", config.discovery.answer_port)));
}

}  // namespace
