#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace common {

// A message for an open decoder connection: `target` names the connection meant (or "ALL"),
// `data` is written to the decoder.
struct DecoderRequest {
  std::string target;
  std::vector<std::uint8_t> data;
  bool operator==(const DecoderRequest&) const = default;
};

}  // namespace common
