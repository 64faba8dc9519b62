/*
 * Builds the line as text, quoted and ended; writing it is left to the caller.
 */
#include "norvoc/debug_text.hpp"

#include "logs/debug_text.hpp"

namespace norvoc {


std::string error_line(std::string_view text) { return "Error: " + logs::quoted_debug(text) + "\n"; }

}  // namespace norvoc
