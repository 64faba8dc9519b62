#pragma once
// The serial decoder loop: a P3 decoder on a serial line at 9600 baud.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "p3/passing.hpp"
#include "port/parser.hpp"
#include "port/serial_open.hpp"

namespace port {

inline constexpr std::uint32_t kP3SerialBaud = 9600;
inline constexpr std::uint8_t kStartOfRecord = 0x8E;
inline constexpr std::uint8_t kEndOfRecord = 0x8F;
// Bytes kept waiting for an end-of-record byte before they are dropped as noise.
inline constexpr std::size_t kSerialAccumulationCap = 8096;

// Bytes held without an end-of-record byte, once over the cap: drops them, except those from
// the last start byte on when they fit the cap (a frame that began after the noise). Returns
// the number of bytes dropped; none while the bytes are within the cap.
std::size_t drop_serial_noise(std::vector<std::uint8_t>& pending);

// Opens `name` at 9600 baud, writes the initial messages (one second apart), then reads the
// line and hands the bytes, cut after the last end-of-record byte of each read, to `parser`;
// sends the passings found on and writes the parser's reply bytes back to the line.
// Ends with success when the token is cancelled (promptly, also on a silent line), else with
// its error text: the port can't be opened, an initial message can't be written
// ("Can't write time sync message to serial link ..."), the line fails or goes away
// ("Interrupted ..."), or a passing can't be sent. A serial line is never reopened.
// Run it on one strand: it uses parallel waits on the token.
boost::asio::awaitable<common::TaskResult> serial_decoder_loop(std::string name,
                                                               std::vector<std::vector<std::uint8_t>> initial_messages,
                                                               common::Sender<p3::Passing> passings,
                                                               common::CancellationToken token, Parser parser);

}  // namespace port
