#pragma once
// Version text and telemetry start, until the shared services provide them.
#include <string>
#include <string_view>

namespace sim {
std::string version_text();
void start_sim_telemetry(std::string_view decoder_type);
}  // namespace sim
