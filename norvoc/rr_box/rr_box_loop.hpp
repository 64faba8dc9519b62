#pragma once
// The RaceResult USB Timing box loop: opens the serial line at 19200 baud, can reset the box
// with DTR, reads its id, checks that it is in timing mode, gives it a time reference, reads
// its passing counters and then polls it once a second, sending every passing on the passing
// channel. Log target norvoc::rr_box::port_serial_rr.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "common/task.hpp"
#include "norvoc/rr_box/rr_box_io.hpp"
#include "norvoc/rr_box/rr_box_port.hpp"
#include "norvoc/rr_box/rr_box_records.hpp"
#include "p3/passing.hpp"

namespace norvoc::rr_box {

inline constexpr std::uint32_t kBoxBaud = 19200;

// What the box loop runs on: how it opens the line, and its clock.
struct BoxEnv {
  BoxPortOpener open = &open_box_port;
  BoxClock clock = system_box_clock();
};

// Runs the box loop on the calling thread until the token is seen cancelled (success) or a
// step it cannot do without fails (its error text); a box that is unplugged or hangs up ends
// it with "Serial port disconnected". The token is looked at between the set-up steps, at the
// start of each cycle, between passing lines and in every pause.
common::TaskResult rr_box_loop(const common::CancellationToken& token, const std::string& port_name,
                               const common::Sender<p3::Passing>& passings, bool reset_before_use,
                               BoxTimeState& state, const BoxEnv& env = {});

// Runs rr_box_loop on a thread of its own (its serial calls block) and completes with its
// result. An exception escaping the loop is rethrown here. Should the coroutine be destroyed
// before the loop ends, the token is cancelled and the thread joined.
boost::asio::awaitable<common::TaskResult> rr_box_task(std::string port_name, common::Sender<p3::Passing> passings,
                                                       bool reset_before_use, common::CancellationToken token);

// "A-" and field 1 of "<x>;<hex id>" in decimal; nullopt unless the line has exactly two
// fields (an unreadable id is also logged).
std::optional<std::string> rr_box_decoder_id(std::string_view line);

// Field 1 of "<key>;<value>" when the line has exactly two fields and field 0 is the key.
std::optional<std::string> rr_box_keyed_value(std::string_view line, std::string_view key);

// The clock's whole seconds since 1970 in lower-case hexadecimal (at least two digits), and
// the clock value read; nullopt when the clock reads before 1970.
std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> rr_box_epoch_text(const TimeSource& time);

}  // namespace norvoc::rr_box
