#pragma once
// Ends the blocking reads and writes of another thread on a client library's socket, so a
// call waiting on a server that does not answer returns at once with a lost connection.

#include <cstdint>

namespace db {

// Shuts the socket down for both directions (the descriptor stays open: its owner closes
// it). `socket` is the library's descriptor (a SOCKET on Windows).
void shut_down_socket(std::uint64_t socket);

}  // namespace db
