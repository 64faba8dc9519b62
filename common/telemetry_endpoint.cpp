// The only file that sees the endpoint setting, so changing it rebuilds this file alone.
#include "common/telemetry.hpp"

#ifndef NORVOC_TELEMETRY_ENDPOINT
#define NORVOC_TELEMETRY_ENDPOINT ""
#endif

namespace common {

std::string telemetry_endpoint() { return NORVOC_TELEMETRY_ENDPOINT; }

}  // namespace common
