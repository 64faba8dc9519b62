#pragma once
#include <string>
#include <string_view>

namespace norvoc {

// The last line a converter writes before it exits with an error: Error: "<text>".
std::string error_line(std::string_view text);

}  // namespace norvoc
