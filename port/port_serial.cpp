/*
 * Runs a P3 decoder on a serial line as one coroutine: it opens the port, writes the initial
 * messages, then reads until the token is cancelled or something fails. Bytes behind the last
 * end-of-record byte of a read wait in `pending` for the next one, so the parser is handed data
 * that ends on a record boundary. Passings go into the channel, replies back to the line.
 * `drop_serial_noise` bounds `pending` when no record ends.
 */
#include "port/port_serial.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logs/log.hpp"
#include "port/io_error.hpp"
#include "port/waits.hpp"

namespace port {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::kAwait;

constexpr std::string_view kPortSerialTarget = "port::port_serial";
constexpr auto kSerialInitialMessagePause = std::chrono::seconds(1);
constexpr std::size_t kSerialReadBufferSize = 8192;

}  // namespace

std::size_t drop_serial_noise(std::vector<std::uint8_t>& pending) {
  if (pending.size() <= kSerialAccumulationCap) return 0;
  const auto last_start = std::find(pending.rbegin(), pending.rend(), kStartOfRecord);
  // Counts from the last start byte to the end: with 10000 bytes and the last 0x8E at index 9900,
  // 100 are kept and 9900 dropped. Without a start byte it comes to size + 1, and the buffer is
  // cleared.
  const auto kept = static_cast<std::size_t>(last_start - pending.rbegin()) + 1;
  if (last_start == pending.rend() || kept > kSerialAccumulationCap) {
    const auto dropped = pending.size();
    pending.clear();
    return dropped;
  }
  const auto dropped = pending.size() - kept;
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(dropped));
  return dropped;
}

asio::awaitable<common::TaskResult> serial_decoder_loop(std::string name,
                                                        std::vector<std::vector<std::uint8_t>> initial_messages,
                                                        common::Sender<p3::Passing> passings,
                                                        common::CancellationToken token, Parser parser) {
  auto opened = open_serial_port(co_await asio::this_coro::executor, name, kP3SerialBaud);
  if (!opened) co_return opened.error();
  asio::serial_port line = std::move(*opened);

  for (const auto& message : initial_messages) {
    // An empty result means the token was cancelled; otherwise it holds the error code of the
    // write.
    const auto ec = co_await detail::write_all(line, message, token);
    if (!ec) co_return std::nullopt;
    if (*ec) co_return "Can't write time sync message to serial link " + io_detailed_text(*ec);
    if (!co_await detail::pause(kSerialInitialMessagePause, token)) co_return std::nullopt;
  }
  logs::debug(kPortSerialTarget, "Initial message sent");

  std::vector<std::uint8_t> buffer(kSerialReadBufferSize);
  std::vector<std::uint8_t> pending;  // bytes read that wait for their end-of-record byte
  pending.reserve(kSerialAccumulationCap);

  for (;;) {
    // Sending passings doesn't watch the token, so a cancellation during it is caught here.
    if (token.is_cancelled()) co_return std::nullopt;
    auto read = co_await (line.async_read_some(asio::buffer(buffer), kAwait) || token.cancelled());
    if (read.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(read);
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return "Interrupted " + io_detailed_text(ec);

    const auto begin = buffer.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(n);
    const auto last_eor = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(begin), kEndOfRecord);
    if (last_eor == std::make_reverse_iterator(begin)) {
      pending.insert(pending.end(), begin, end);
      if (pending.size() > kSerialAccumulationCap) {
        const auto held = pending.size();
        const auto dropped = drop_serial_noise(pending);
        logs::warn(kPortSerialTarget, "No end of record in {} bytes from {}, dropping {} of them (noise or wrong baud rate?)",
                   held, name, dropped);
      }
      continue;
    }
    // For 8E 01 8F 8E 02 the cut is at index 3: three bytes go to the parser and two start the new
    // `pending`.
    const auto cut = last_eor.base();  // one past the last end-of-record byte
    pending.insert(pending.end(), begin, cut);
    logs::debug(kPortSerialTarget, "Bytes read {}", n);
    auto output = parser(std::move(pending));
    // `pending` was moved from, so it is filled anew before its next use; its storage may have
    // gone with the move, hence the new reserve.
    pending.assign(cut, end);
    pending.reserve(kSerialAccumulationCap);

    for (auto& passing : output.passings) {
      // The text is made before the move, as the passing can't be read afterwards for the error.
      const std::string shown = p3::debug_passing(passing);
      if (!co_await passings.send_wait(std::move(passing))) {
        co_return fmt::format("Can't send to sink tx 2 channel closed, passing not sent: {}", shown);
      }
    }
    if (!output.responses.empty()) {
      // The decoder asked for these (its version or the time); a failed write shows on the next read.
      const auto wec = co_await detail::write_all(line, output.responses, token);
      if (!wec) co_return std::nullopt;
      if (*wec) logs::debug(kPortSerialTarget, "Reply not written: {}", io_display_text(*wec));
    }
  }
}

}  // namespace port
