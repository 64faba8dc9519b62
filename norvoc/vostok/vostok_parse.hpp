#pragma once
// The Vostok line parser: a Vostok decoder sends each passing as one text line of nine
// white-space-separated fields (passing number, transponder, time text, hits and strength in
// fields 3 to 7). Other lines (status lines have ten fields) are logged at debug level and
// skipped. The parser never answers the decoder.
//
// Log records carry the target norvoc::vostok. One VostokParser per decoder connection, used
// by one task at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "norvoc/text/line_assembler.hpp"
#include "p3/lib.hpp"

namespace norvoc::vostok {

// The passing of one line (without its line end; the bytes as received, decoded here with
// every invalid UTF-8 sequence replaced), or nullopt for a line that is not a passing.
std::optional<p3::Passing> vostok_parse_line(std::string_view line);

// The stream of one connection: lines are put back together across reads, so a line cut by a
// read boundary is parsed once, whole, and its pieces never count as lines of their own.
class VostokParser {
 public:
  VostokParser();

  // The passings of the lines these bytes complete, in line order; never any reply bytes.
  p3::DecoderOutput parse(std::span<const std::uint8_t> bytes);

  // The connection was replaced: an unfinished line of the old one is dropped.
  void new_connection();

 private:
  text::LineAssembler lines_;
};

}  // namespace norvoc::vostok
