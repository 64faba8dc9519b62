#pragma once
// Java's modified UTF-8, the text form of JNI strings, to standard UTF-8 and back.
// Modified UTF-8 writes NUL as C0 80 and a character beyond U+FFFF as its two UTF-16
// surrogates of three bytes each.

#include <string>
#include <string_view>

namespace dynlib {

// Surrogate pairs become one character, C0 80 a NUL byte; every sequence that can't be
// converted (a lone surrogate, a broken or overlong sequence) becomes U+FFFD.
std::string utf8_from_modified(std::string_view modified);

// NUL becomes C0 80, a character beyond U+FFFF two surrogates; bytes that are not UTF-8
// become U+FFFD, so the result is always valid modified UTF-8.
std::string modified_from_utf8(std::string_view utf8);

}  // namespace dynlib
