#pragma once
// WebSocket frames that the server writes itself: after the opening handshake (done by
// Beast) a client's passings go out as unmasked, unfragmented text frames, several of them
// in one socket write when several passings wait. Beast writes one message per call, which
// caps a client at a few ten thousand messages a second; a burst needs more. No extension
// is negotiated with the clients, so a frame is just the header and the payload.

#include <string>
#include <string_view>

namespace ws {

// Appends one final text frame holding `payload` (valid UTF-8) to `out`.
void append_text_frame(std::string& out, std::string_view payload);

}  // namespace ws
