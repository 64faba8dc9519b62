#pragma once
// The status timer: a status message to every client at once and then every 3 seconds
// (AMB: the P3 status frame; Vostok: the status line with its counter; RR: nothing).

#include <chrono>

#include "sim/params.hpp"

namespace sim {

class ClientHub;
class ExitSignal;

// Runs on a thread of its own until an exit is requested.
void status_timer_loop(const SimParams& settings, ClientHub& hub, ExitSignal& exit,
                       std::chrono::milliseconds period = std::chrono::seconds(3));

}  // namespace sim
