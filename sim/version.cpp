/*
 * Builds the version text from a fixed number and NORVOC_SIM_BUILD_ID; the telemetry start only
 * logs.
 */
#include "sim/version.hpp"

#include "logs/log.hpp"

namespace sim {
std::string version_text() { return std::string("7.5.0/") + NORVOC_SIM_BUILD_ID; }
void start_sim_telemetry(std::string_view decoder_type) {
  logs::debug("norvoc_sim", "Telemetry upload not started for {}", decoder_type);
}
}  // namespace sim
