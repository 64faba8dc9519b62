#pragma once
// The ProChip message decoder: lines of "@"-separated fields in, passings and the
// acknowledgements for the decoder out.
//
// A message is one line: sender name, message type, then for longer lines the items and the
// message id, and a last field that is never read. V2 acknowledges "Passing" messages (items
// key=value), V1 "Store" messages (items fixed-width); both answer "Ping" and "Pong".
// Acknowledgements end with LF alone. Nothing is kept between calls: the caller hands in
// whole lines (a LineAssembler per connection does that for a stream).
// Pure apart from log records (target norvoc::prochip); safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p3/lib.hpp"

namespace norvoc::prochip {

struct ProchipMessage {
  std::string sender_name;
  std::string message_type;
  std::optional<std::string> message_id;  // absent for a line of exactly three fields
  std::vector<std::string> items;         // without the items that are exactly "$"
  bool operator==(const ProchipMessage&) const = default;
};

// The message of one line, or nullopt (with its debug record) for a line without "@" or with
// fewer than three fields. The line may still carry its CR/LF: they belong to the last field.
std::optional<ProchipMessage> prochip_message(std::string_view line);

// Decodes one line (with or without its line end) and appends its passings and its
// acknowledgement to `out`. Bytes that are not UTF-8 make the line give nothing.
void prochip_decode_line(bool use_v1, std::string_view line, p3::DecoderOutput& out);

// Decodes whole lines: the bytes are cut after each LF, and bytes after the last LF count as
// one more line. Empty input gives nothing.
p3::DecoderOutput prochip_decode(bool use_v1, std::string_view bytes);

}  // namespace norvoc::prochip
