#include "sim/run.hpp"

namespace sim {

Answerer p3_answerer(std::string decoder_id) {
  (void)decoder_id;
  return [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>{}; };
}

}  // namespace sim
