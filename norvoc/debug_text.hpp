#pragma once
#include <string>
#include <string_view>

namespace norvoc {

// The text in double quotes, with double quotes, backslashes and control characters escaped
// as backslash sequences (\", \\, \n, \r, \t, \0, others \u{1b}); everything else unchanged.
std::string quoted_debug(std::string_view text);

// The last line a converter writes before it exits with an error: Error: "<text>".
std::string error_line(std::string_view text);

}  // namespace norvoc
