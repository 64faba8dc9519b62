#pragma once
// What a decoder loop hands the bytes of each read to.

#include <cstdint>
#include <functional>
#include <vector>

#include "p3/lib.hpp"

namespace port {

// Takes the bytes of one read (a fresh copy of exactly those bytes) and returns the passings
// found in them, in order, and the reply bytes for the decoder (possibly none). The parser's
// state (an unfinished frame, for instance) lives inside the callable and lasts as long as the
// loop, across reconnects. Called from the loop's coroutine only, one call at a time.
using Parser = std::function<p3::DecoderOutput(std::vector<std::uint8_t>)>;

// Called by a TCP loop each time a new connection has replaced a lost one, before its first
// read: the place for a parser to forget what belonged to the old connection only (an
// unfinished text line, say). Empty: nothing to forget.
using ReconnectHook = std::function<void()>;

}  // namespace port
