/*
 * Finds a decoder by sending one UDP request and turning the replies into a single address. Both
 * sockets are bound before the request goes out, so a fast reply waits in the receiving socket
 * until it is read. The receiver coroutine appends parsed replies to a vector owned by the
 * discovery call and runs inside that call's own io_context, on the calling thread, so the vector
 * needs no lock. Once the collect window is over, repeated replies are merged and their count
 * decides between no address, the one address and the console dialogue.
 */
#include "norvoc/amb_discovery.hpp"

#include <array>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/await.hpp"
#include "logs/log.hpp"
#include "norvoc/provider_error.hpp"
#include "p3/responser.hpp"
#include "port/io_error.hpp"

namespace norvoc {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kAmbDiscoveryTarget = "norvoc::amb_discovery";
using common::kAwait;

// Binds on every local IPv4 interface. A failed open skips the bind, so the exception carries the
// first error; throwing also closes the socket.
udp::socket open_bound(asio::io_context& io, std::uint16_t port) {
  udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) throw ProviderError(fmt::format("Unable to open UDP port {}: {}", port, port::io_display_text(ec)));
  return sock;
}

// `what` opens the exception's message, which tells the sending socket's failure from the
// receiving one's.
void enable_broadcast(udp::socket& sock, std::string_view what) {
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) throw ProviderError(fmt::format("{}: {}", what, port::io_display_text(ec)));
}

// Receives answers until the receiving window has passed; each receive waits at most the
// receive time-out, so it ends between one window and one window plus one time-out.
asio::awaitable<void> discovery_receiver(udp::socket sock, std::vector<p3::NetworkSettings>& answers,
                                         DiscoveryOptions options) {
  const auto start = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 1024> buffer{};
  asio::steady_timer timer(sock.get_executor());
  for (;;) {
    udp::endpoint from;
    timer.expires_after(options.receive_timeout);
    // The two waits race and the one that ends first cancels the other; index 0 means the receive
    // ended, with data or with an error. Errors come back as values, so a failed receive is passed
    // over and the loop goes on.
    auto result = co_await (sock.async_receive_from(asio::buffer(buffer), from, kAwait) || timer.async_wait(kAwait));
    if (result.index() == 0) {
      auto [ec, n] = std::get<0>(result);
      if (!ec && n > 0) {
        // Only the first n bytes belong to this datagram; the rest of the buffer may still hold an
        // earlier, longer one.
        auto settings = p3::parse_network_settings(std::span<const std::uint8_t>(buffer.data(), n));
        if (settings) {
          logs::debug(kAmbDiscoveryTarget, "UDP discovery ip {}", settings->ip.value_or(""));
          answers.push_back(std::move(*settings));
        }
      }
    }
    // Checked after an answer as well as after a time-out. With the defaults a silent network ends
    // the loop after three time-outs, at about 3000 ms; an answer at 2900 ms starts one more
    // receive, which can last until 3900 ms, still inside the 4000 ms collect window.
    if (std::chrono::steady_clock::now() - start >= options.receive_window) break;
  }
  boost::system::error_code ignored;
  sock.close(ignored);
}

// Only these two fields decide, and a field absent on both sides counts as equal.
bool same_answer(const p3::NetworkSettings& a, const p3::NetworkSettings& b) {
  return a.ip == b.ip && a.decoder_id == b.decoder_id;
}

}  // namespace

std::optional<std::string> amb_discovery() { return amb_discovery(DiscoveryOptions{}); }

std::optional<std::string> amb_discovery(const DiscoveryOptions& options) {
  const auto request = p3::discovery_request_frame();

  // Declared before the sockets, which refer to it, so that it is destroyed after them.
  asio::io_context io;
  udp::socket sender = open_bound(io, options.sender_port);
  enable_broadcast(sender, "Unable to set broadcast sender to UDP port");
  udp::socket receiver = open_bound(io, options.answer_port);
  enable_broadcast(receiver, "Unable to set broadcast receiver to UDP port");
  logs::debug(kAmbDiscoveryTarget, "UDP connected");

  logs::info(kAmbDiscoveryTarget, "Discovering decoders...");
  std::vector<p3::NetworkSettings> answers;
  // This only queues the coroutine; it first runs inside run_for below. It holds `answers` by
  // reference, so the vector must not be moved from or destroyed while the context can still run.
  asio::co_spawn(io, discovery_receiver(std::move(receiver), answers, options), asio::detached);

  const std::string destination = fmt::format("{}:{}", options.destination_address, options.destination_port);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(options.destination_address, ec);
  // An address that doesn't parse leaves ec set and skips the send. Either failure is logged and
  // not thrown, so the call still waits out the window and then normally finds no decoder.
  if (!ec) sender.send_to(asio::buffer(request), udp::endpoint(address, options.destination_port), 0, ec);
  if (ec) logs::error(kAmbDiscoveryTarget, "{}", port::io_display_text(ec));
  logs::debug(kAmbDiscoveryTarget, "UDP discovery sent to {}", destination);

  // The receiver runs on this thread while the answers are collected; it has ended by then.
  const auto start = std::chrono::steady_clock::now();
  io.run_for(options.collect_window);
  const auto left = options.collect_window - (std::chrono::steady_clock::now() - start);
  // run_for returns early once the receiver has ended and no work is left. After a silent network
  // that is at about 3000 ms, so some 1000 ms are slept here and the call lasts the whole collect
  // window.
  if (left > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(left);
  io.stop();

  sender.close(ec);
  return decoder_address(std::move(answers), options.input != nullptr ? *options.input : std::cin,
                         options.output != nullptr ? *options.output : std::cout);
}

std::optional<std::string> decoder_address(std::vector<p3::NetworkSettings> answers, std::istream& in,
                                           std::ostream& out) {
  // Merging comes before counting, so one decoder that answers twice in a row is taken directly,
  // without a dialogue.
  answers = merge_repeated_answers(std::move(answers));
  logs::debug(kAmbDiscoveryTarget, "UDP discovery ip len {}", answers.size());
  if (answers.empty()) {
    logs::info(kAmbDiscoveryTarget, "No decoders found");
    return std::nullopt;
  }
  if (answers.size() == 1) {
    const auto& only = answers.front();
    // An empty host would mean this machine: the run would take a local program for the decoder.
    if (!only.ip || only.ip->empty()) {
      throw ProviderError(fmt::format("Decoder {} answered the discovery without an IP address; "
                                      "give its address as INTERFACE instead of -a",
                                      only.decoder_id.value_or("---")));
    }
    logs::debug(kAmbDiscoveryTarget, "One decoder found, connecting");
    return *only.ip;
  }
  logs::debug(kAmbDiscoveryTarget, "Decoders found");
  return choose_decoder(answers, in, out);
}

std::vector<p3::NetworkSettings> merge_repeated_answers(std::vector<p3::NetworkSettings> answers) {
  std::vector<p3::NetworkSettings> merged;
  merged.reserve(answers.size());
  for (auto& a : answers) {
    // Comparing with the last kept answer is enough for runs of any length: A, A, B, A becomes A,
    // B, A.
    if (!merged.empty() && same_answer(merged.back(), a)) continue;
    merged.push_back(std::move(a));
  }
  return merged;
}

std::optional<std::uint64_t> parse_choice_number(std::string_view text) {
  // One sign at most is removed: "+7" gives 7, "++7" fails at the second sign, and "+" alone is
  // empty and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still fits
    // and gives UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> choose_decoder(const std::vector<p3::NetworkSettings>& answers, std::istream& in,
                                          std::ostream& out) {
  for (;;) {
    out << "Discovered decoders:\n";
    for (std::size_t i = 0; i < answers.size(); ++i) {
      out << ' ' << (i + 1) << " - " << answers[i].ip.value_or("---") << " ("
          << answers[i].decoder_id.value_or("---") << ")\n";
    }
    out << "Selected decoder 1.." << answers.size() << "; or Q to quit:\n";
    out.flush();
    out.clear();  // a failed flush is of no consequence here

    std::string line;
    if (in.bad()) throw ProviderError("Did not enter a correct string: standard input can't be read");
    // A last line without a line feed is still read and used; getline fails only when no character
    // is left. The bad bit then separates a read error, which throws, from plain end of input.
    if (!std::getline(in, line)) {
      if (in.bad()) throw ProviderError("Did not enter a correct string: standard input can't be read");
      return std::nullopt;  // input ended: nobody is there to choose
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();  // getline took the line feed
    if (line == "Q" || line == "q") return std::nullopt;
    const auto number = parse_choice_number(line);
    // The list is numbered from 1, so 0 must be refused before the subtraction below, where it
    // would wrap to a huge index.
    if (number && *number >= 1 && *number <= answers.size()) {
      const auto& ip = answers[*number - 1].ip;
      // A listed decoder without an IP address can't be chosen: its number falls through to the
      // retry message and the list is shown again.
      if (ip && !ip->empty()) return *ip;
    }
    out << "Invalid number, try again\n";
  }
}

}  // namespace norvoc
