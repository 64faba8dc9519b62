/*
 * Ends both directions of a socket through the platform's own shutdown call, ignoring its result.
 */
#include "db/socket_abort.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace db {

void shut_down_socket(std::uint64_t socket) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
#endif
}

}  // namespace db
