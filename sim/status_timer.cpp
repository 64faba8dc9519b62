/*
 * Each round builds a status message, hands it to the hub and then waits on the exit signal, which
 * ends the loop.
 */
#include "sim/status_timer.hpp"

#include "logs/log.hpp"
#include "sim/client_hub.hpp"
#include "sim/exit_signal.hpp"
#include "sim/formats.hpp"
#include "sim/generator.hpp"

namespace sim {

void status_timer_loop(const SimParams& settings, ClientHub& hub, ExitSignal& exit,
                       std::chrono::milliseconds period) {
  std::uint32_t counter = 0;
  do {
    if (auto bytes = status_message(settings.decoder_type, settings.decoder_id, counter)) {
      // Raised after the message is built, so the first Vostok line carries 0.
      if (settings.decoder_type == SimDecoderType::Vostok) ++counter;
      publish_waiting(hub, std::move(*bytes));
    }
  } while (!exit.wait_for(period));
}

}  // namespace sim
