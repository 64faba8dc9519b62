#pragma once
// The BSD socket calls that test fakes use, for POSIX and Windows alike (test use only).
// Winsock has the same calls under a few other names; this header gives them one spelling:
//   norvoc_testing::socket_t, kInvalidSocket, close_socket(s), poll_sockets(fds, n, ms),
//   kNoSignal (the send flag that keeps a closed peer from raising SIGPIPE), kShutBoth,
//   socklen_type.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace norvoc_testing {

#ifdef _WIN32
using socket_t = SOCKET;
using pollfd_t = WSAPOLLFD;
using ssize_type = int;
inline constexpr socket_t kInvalidSocket = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;
inline constexpr int kShutBoth = SD_BOTH;
using socklen_type = int;
inline int close_socket(socket_t s) { return ::closesocket(s); }
inline int poll_sockets(pollfd_t* fds, std::size_t n, int ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(n), ms);
}
// Winsock needs starting once per process before the first socket call.
inline const bool kWinsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using socket_t = int;
using pollfd_t = ::pollfd;
using ssize_type = ssize_t;
inline constexpr socket_t kInvalidSocket = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutBoth = SHUT_RDWR;
using socklen_type = socklen_t;
inline int close_socket(socket_t s) { return ::close(s); }
inline int poll_sockets(pollfd_t* fds, std::size_t n, int ms) {
  return ::poll(fds, static_cast<nfds_t>(n), ms);
}
#endif

inline bool valid_socket(socket_t s) { return s != kInvalidSocket; }

// True when the socket has something to read (or a connection to accept) within `ms`.
inline bool readable_within(socket_t s, int ms) {
  pollfd_t p{};
  p.fd = s;
  p.events = POLLIN;
  return poll_sockets(&p, 1, ms) > 0;
}

}  // namespace norvoc_testing
