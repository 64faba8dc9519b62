#pragma once
// AMB decoder discovery: one P3 discovery request broadcast on the local network, the
// decoders' network-settings answers collected for a few seconds, then the address of the
// only decoder that answered, the user's choice among several, or none.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p3/msg_other.hpp"

namespace norvoc {

struct DiscoveryOptions {
  std::uint16_t sender_port = 5403;              // local port the request is sent from
  std::string destination_address = "255.255.255.255";
  std::uint16_t destination_port = 5403;         // where decoders listen for the request
  std::uint16_t answer_port = 5303;              // local port the answers come to
  std::chrono::milliseconds collect_window{4000};  // how long answers are collected
  std::chrono::milliseconds receive_window{3000};  // no new receive starts after this
  std::chrono::milliseconds receive_timeout{1000}; // one receive waits at most this long
  std::istream* input = nullptr;                 // the dialogue's input; nullptr: standard input
  std::ostream* output = nullptr;                // the dialogue's output; nullptr: standard output
};

// The AddressProvider of norvoc_amb. Blocks the calling thread for about 4 s, longer while the
// user chooses. None: no decoder answered, the user quit, or standard input ended.
// Throws ProviderError when a discovery socket can't be opened or set up, or when standard
// input can't be read.
std::optional<std::string> amb_discovery();
std::optional<std::string> amb_discovery(const DiscoveryOptions& options);

// What the collected answers give, once repeated ones are merged: none without answers, the
// address of the only decoder, or the user's choice among several (choose_decoder). Throws
// ProviderError when the only decoder gave no IP address (an empty host means this machine).
std::optional<std::string> decoder_address(std::vector<p3::NetworkSettings> answers, std::istream& in,
                                           std::ostream& out);

// Drops every answer equal to the one just before it; answers that are not neighbours stay.
std::vector<p3::NetworkSettings> merge_repeated_answers(std::vector<p3::NetworkSettings> answers);

// The console dialogue among two or more answers. None when the user enters Q (or q) or the
// input ends. Throws ProviderError when the input can't be read.
std::optional<std::string> choose_decoder(const std::vector<p3::NetworkSettings>& answers, std::istream& in,
                                          std::ostream& out);

// An unsigned decimal: an optional "+" and one or more digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_choice_number(std::string_view text);

}  // namespace norvoc
