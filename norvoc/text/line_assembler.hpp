#pragma once
// Cuts the byte stream of one connection into lines, whatever the read boundaries.
//
// A line ends at LF (0x0A); the LF is not part of the line, and neither is a CR right before
// it. Bytes after the last LF of a read are kept and completed by the next reads, so a line
// cut by a read boundary comes out whole, once. The bytes kept are capped (64 KiB by
// default): a line that grows beyond the cap is dropped with a warning, and so is the rest of
// it up to its LF, so no fragment of it is ever handed out as a line of its own.
// Call reset() when the connection is replaced (reconnect): a new connection never continues
// the old one's unfinished line.
//
// One assembler per connection, used by one task at a time (not thread-safe). Lines are
// bytes as received; decoding them (check_utf8, decode_utf8_lossy) is the caller's choice.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvoc::text {

class LineAssembler {
 public:
  static constexpr std::size_t kDefaultCap = 64 * 1024;

  // `log_target`: the target of the warning about an overlong line; `cap`: bytes kept at most.
  explicit LineAssembler(std::string log_target, std::size_t cap = kDefaultCap);

  // The lines completed by these bytes, in order (empty lines included).
  std::vector<std::string> feed(std::string_view bytes);
  std::vector<std::string> feed(std::span<const std::uint8_t> bytes) {
    return feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // At the end of the stream: the bytes after the last LF as one more line (a CR at its end
  // removed, as before an LF), or nullopt when there are none. Afterwards nothing is kept.
  std::optional<std::string> finish();

  // Forgets the unfinished line (with a debug record naming its size) and a line being dropped.
  void reset();

  // Bytes of the unfinished line kept now.
  std::size_t pending() const { return partial_.size(); }

 private:
  void append_partial(std::string_view bytes);

  std::string log_target_;
  std::size_t cap_;
  std::string partial_;
  bool dropping_ = false;  // inside an overlong line: skip up to its LF
};

// Cuts one complete text into lines at LF, dropping a CR right before each LF; the text after
// the last LF is one more line when it is not empty. For texts that are whole by themselves
// (a box answer, a test string), not for stream reads.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace norvoc::text
