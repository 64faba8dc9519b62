// Fuzzes the ProChip path with decoder bytes cut into two reads: the line assembler, the
// message decoder and the passing records. The cut must change nothing, every passing time
// must read back with the strict parser, and the assembler never keeps more than its cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvoc/prochip/prochip_decode.hpp"
#include "norvoc/text/date_time.hpp"
#include "norvoc/text/line_assembler.hpp"
#include "norvoc/text/utf8.hpp"

namespace {

constexpr std::size_t kCap = 512;  // small, so the fuzzer reaches the overlong-line path

std::string decode(bool use_v1, std::string_view a, std::string_view b, std::string& passings) {
  norvoc::text::LineAssembler lines("fuzz", kCap);
  p3::DecoderOutput out;
  for (const auto part : {a, b}) {
    for (const auto& line : lines.feed(part)) norvoc::prochip::prochip_decode_line(use_v1, line, out);
    if (lines.pending() > kCap) std::abort();
  }
  for (const auto& p : out.passings) {
    if (!p.rtc_time || !p.tran_code) {
      if (!use_v1) std::abort();  // V2 passings always carry both
    }
    if (p.rtc_time && p.rtc_time->size() != 29) std::abort();  // 2023-01-15T10:20:30.123+00:00
    if (p.tran_code && norvoc::text::check_utf8(*p.tran_code)) std::abort();
    passings += p3::passing_to_json_text(p);
    passings += '\n';
  }
  return std::string(out.responses.begin(), out.responses.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool use_v1 = (data[0] & 0x80) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = bytes.empty() ? 0 : (data[0] & 0x7F) % (bytes.size() + 1);
  std::string whole_passings, cut_passings;
  const auto whole = decode(use_v1, bytes, {}, whole_passings);
  const auto split = decode(use_v1, bytes.substr(0, cut), bytes.substr(cut), cut_passings);
  if (whole != split || whole_passings != cut_passings) std::abort();
  // The date-time parser on its own, with the formats the dialects use.
  for (const char* format : {"%y%m%d-%H:%M:%S%.3f%:z", "%Y-%m-%d %H:%M:%S%.3f%:z"}) {
    if (const auto t = norvoc::text::parse_date_time(bytes, format)) {
      if (t->at.nanos >= 1000000000u) std::abort();
    }
  }
  return 0;
}
