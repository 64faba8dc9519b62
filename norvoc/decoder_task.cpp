/*
 * Picks one decoder loop from the kind and the interface name, runs it on its own strand and
 * passes its result on. decoder_task sets up the cancelling guard and the strand, then waits for
 * run_loop, which hands the channels and a parser to the chosen loop. Parser state sits behind
 * shared pointers held by the callbacks, so it lives as long as they do. A combination without a
 * loop ends at once with an error text, and that too cancels the token.
 */
#include "norvoc/decoder_task.hpp"

#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logs/log.hpp"
#include "norvoc/prochip/prochip_server.hpp"
#include "norvoc/rr/rr_parse.hpp"
#include "norvoc/rr_box/rr_box_loop.hpp"
#include "norvoc/time_sync.hpp"
#include "norvoc/vostok/vostok_parse.hpp"
#include "p3/lib.hpp"
#include "port/port_serial.hpp"
#include "port/port_tcp.hpp"

namespace norvoc {
namespace {

namespace asio = boost::asio;
using common::DecoderKind;

constexpr std::string_view kDecoderTaskTarget = "norvoc";

// Each call makes a fresh stream, which keeps its state from one block of bytes to the next.
// Copies of the returned parser share that stream.
port::Parser p3_parser() {
  return [stream = std::make_shared<p3::P3Stream>()](std::vector<std::uint8_t> bytes) {
    return p3::process_p3_stream(*stream, bytes);
  };
}

// A text dialect over TCP: its parser lives as long as the loop, and forgets the unfinished
// line of a lost connection when the loop reconnects. The initial messages (the RaceResult
// set-up: a decoder pushes passings only on a connection that asked for them) are written on
// every new connection. Not a coroutine itself: the loop's frame
// takes every argument, so no temporary has to outlive a suspension.
template <class Dialect>
asio::awaitable<common::TaskResult> text_tcp_loop(std::shared_ptr<Dialect> dialect, const Params& params,
                                                  std::vector<std::vector<std::uint8_t>> initial_messages,
                                                  common::Sender<p3::Passing> passings,
                                                  common::Sender<common::DecoderRequest> requests,
                                                  common::CancellationToken token) {
  // Both callbacks hold the same dialect object, so new_connection acts on the very parser that
  // receives the bytes, and the object outlives this function's return.
  port::Parser parse = [dialect](std::vector<std::uint8_t> bytes) { return dialect->parse(bytes); };
  port::ReconnectHook reconnect = [dialect] { dialect->new_connection(); };
  return port::tcp_decoder_loop(params.interface_name, params.decoder_port, params.timeout_ms,
                                std::move(initial_messages), std::move(passings), std::move(requests),
                                std::move(token), std::move(parse), std::move(reconnect),
                                port::InitialMessages::every_connection);
}

// The text is both logged and returned as the task's error. It serves the kinds without a loop
// here and a Vostok decoder on a serial port.
common::TaskResult unexpected_type() {
  logs::error(kDecoderTaskTarget, "Unexpected decoder type");
  return std::string("Unexpected decoder type");
}

asio::awaitable<common::TaskResult> run_loop(DecoderKind kind, Params params,
                                             std::vector<std::vector<std::uint8_t>> initial_messages,
                                             common::Sender<p3::Passing> passings,
                                             common::Sender<common::DecoderRequest> requests,
                                             common::CancellationToken token) {
  // Worked out before the switch, because the prochip branch moves params away.
  const bool serial = is_serial_port(params.interface_name);
  switch (kind) {
    case DecoderKind::prochip:
      // This loop gets neither the initial messages nor the request sender; it takes the whole of
      // params instead.
      co_return co_await prochip::prochip_decoder_loop(std::move(params), std::move(passings), token);
    case DecoderKind::amb:
      // Only the TCP branch passes on the port, the time-out and the request sender; the serial
      // loop needs just the interface name and the messages.
      if (serial) {
        co_return co_await port::serial_decoder_loop(params.interface_name, std::move(initial_messages),
                                                     std::move(passings), token, p3_parser());
      }
      co_return co_await port::tcp_decoder_loop(params.interface_name, params.decoder_port, params.timeout_ms,
                                                std::move(initial_messages), std::move(passings),
                                                std::move(requests), token, p3_parser());
    case DecoderKind::rr:
      if (serial) {
        // Initial messages are not passed on here; the box gets the reset_before_use setting
        // instead.
        co_return co_await rr_box::rr_box_task(params.interface_name, std::move(passings), params.reset_before_use,
                                               token);
      }
      // params goes by reference, which holds because this coroutine's frame keeps it until the
      // awaited loop has ended.
      co_return co_await text_tcp_loop(std::make_shared<rr::RrParser>(), params, std::move(initial_messages),
                                       std::move(passings), std::move(requests), token);
    case DecoderKind::vostok:
      if (serial) co_return unexpected_type();
      co_return co_await text_tcp_loop(std::make_shared<vostok::VostokParser>(), params,
                                       std::move(initial_messages), std::move(passings), std::move(requests),
                                       token);
    // Named one by one, without a default, so that a compiler can warn when a new kind has no
    // case.
    case DecoderKind::x2:
    case DecoderKind::rrusbbox:
      break;
  }
  co_return unexpected_type();
}

}  // namespace

asio::awaitable<common::TaskResult> decoder_task(DecoderKind kind, Params params,
                                                 std::vector<std::vector<std::uint8_t>> initial_messages,
                                                 common::Sender<p3::Passing> passings,
                                                 common::Sender<common::DecoderRequest> requests,
                                                 common::CancellationToken token) {
  // Must be declared before the guard, which keeps a reference to it: locals are destroyed in
  // reverse order, so the token is still there when the guard cancels it.
  const common::CancellationToken own = token;
  // The destructor runs on a normal return, on an exception, and also when the suspended coroutine
  // is destroyed.
  struct CancelOnExit {
    const common::CancellationToken& token;
    ~CancelOnExit() { token.cancel(); }
  } cancel_on_exit{own};

  // Handlers on one strand never run at the same time, so the loop and its parser need no lock
  // even on a pool of threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // run_loop's arguments move into its frame here, but its body starts only on the strand.
  // use_awaitable suspends this task until the loop ends and rethrows what it threw, which then
  // passes the guard on its way out.
  co_return co_await asio::co_spawn(
      strand,
      run_loop(kind, std::move(params), std::move(initial_messages), std::move(passings), std::move(requests),
               token),
      asio::use_awaitable);
}

}  // namespace norvoc
