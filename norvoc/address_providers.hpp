#pragma once
// The address providers of the converter mains that need no discovery.

#include <optional>
#include <string>

namespace norvoc {

// ProChip decoders connect to the converter, so there is nothing to find: the empty text.
std::optional<std::string> prochip_address();

// A Vostok decoder's factory address, "10.10.100.254".
std::optional<std::string> vostok_address();

}  // namespace norvoc
