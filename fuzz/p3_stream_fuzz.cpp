// Fuzzes the P3 stream processor with decoder bytes cut into two reads, and checks that
// the cut changes nothing. Also runs the single-frame readers over the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "logs/log.hpp"
#include "p3/lib.hpp"
#include "p3/msg_other.hpp"

namespace {

struct Outcome {
  std::vector<std::string> passings;
  std::vector<std::uint8_t> responses;
  std::size_t messages = 0;
};

void feed(p3::P3Stream& s, std::span<const std::uint8_t> bytes, Outcome& o) {
  auto out = p3::process_p3_stream(s, bytes);
  for (const auto& p : out.passings) o.passings.push_back(p3::passing_to_json_text(p));
  o.responses.insert(o.responses.end(), out.responses.begin(), out.responses.end());
  o.messages += s.messages.size();
  if (s.pending.size() > p3::kMaxPendingBytes) std::abort();
}

p3::P3Stream make_stream(bool with_id) {
  p3::P3Stream s;
  if (with_id) s.decoder_id = "0A87E5";
  s.time_source = [] { return std::int64_t{1'700'000'000'000'000}; };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Every record is formatted (and then dropped), so the log texts are fuzzed too.
  static logs::Capture* capture = nullptr;
  if (capture == nullptr) capture = new logs::Capture("debug");
  capture->clear();

  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::size_t cut = bytes.size() * control / 256;
  const bool with_id = (control & 1) != 0;

  Outcome whole;
  {
    auto s = make_stream(with_id);
    feed(s, bytes, whole);
  }
  Outcome split;
  {
    auto s = make_stream(with_id);
    feed(s, bytes.first(cut), split);
    feed(s, bytes.subspan(cut), split);
  }
  // Frames longer than the pending cap may be dropped when they arrive in pieces; below it,
  // where the reads are cut must not matter.
  if (bytes.size() <= p3::kMaxPendingBytes) {
    if (whole.passings != split.passings || whole.responses != split.responses ||
        whole.messages != split.messages) {
      std::abort();
    }
  }

  (void)p3::parse_frame(bytes, true);
  (void)p3::parse_network_settings(bytes);
  return 0;
}
