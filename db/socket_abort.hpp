#pragma once
// Ends the blocking reads and writes of another thread on a client library's socket, so a
// call waiting on a server that does not answer returns at once with a lost connection.

#include <cstdint>
#include <mutex>

namespace db {

// Shuts the socket down for both directions (the descriptor stays open: its owner closes
// it). `socket` is the library's descriptor (a SOCKET on Windows).
void shut_down_socket(std::uint64_t socket);

// A store's side of PassingStore::abort_calls(): the connection (the client library's
// handle) that the store's call now waits on, and whether the calls were aborted.
template <class Connection>
class CallAbort {
 public:
  // The connection the call now waits on, nullptr once it waits on none. False once the
  // calls are aborted (for a connection): the call must not go on.
  bool set_active(Connection* connection) {
    std::lock_guard lock(mutex_);
    active_ = connection;
    return !aborted_ || connection == nullptr;
  }
  bool aborted() {
    std::lock_guard lock(mutex_);
    return aborted_;
  }
  // From any thread: aborts this and every later call; `cut(connection)` ends what the call
  // in flight waits on (called under the lock, so the connection is not let go meanwhile).
  template <class Cut>
  void abort(Cut cut) {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (active_) cut(*active_);
  }

 private:
  std::mutex mutex_;
  Connection* active_ = nullptr;  // the connection of the call in flight
  bool aborted_ = false;
};

}  // namespace db
