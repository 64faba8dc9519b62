#pragma once
#include <string>
#include <string_view>

namespace logs {

// The debug form of a text: in double quotes, with double quotes, backslashes and control
// characters escaped as backslash sequences (\", \\, \n, \r, \t, \0, others \u{1b});
// everything else unchanged. Used wherever a record or an error text quotes a value.
std::string quoted_debug(std::string_view text);

}  // namespace logs
