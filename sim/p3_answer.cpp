#include <memory>

#include "p3/lib.hpp"
#include "sim/run.hpp"

namespace sim {

Answerer p3_answerer(std::string decoder_id) {
  auto stream = std::make_shared<p3::P3Stream>();
  stream->decoder_id = std::move(decoder_id);
  // The client's passings (if it sends any) are dropped; only the replies matter here.
  return [stream](std::span<const std::uint8_t> bytes) {
    return p3::process_p3_stream(*stream, bytes).responses;
  };
}

}  // namespace sim
