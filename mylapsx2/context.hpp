#pragma once
// What the converter shares with the SDK's callbacks.

#include <optional>
#include <string>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "mylapsx2/sdk_api.hpp"
#include "p3/passing.hpp"

namespace mylapsx2 {

// The run builds one context; in SDK mode its address is the user data of every allocation
// call, and the callbacks read and write it on the pumping thread only, without a lock. It
// must stay at one place and alive while the library may call back (until the process ends).
// Copies share the token and the channel; the other fields belong to each copy.
struct X2Context {
  X2Context(common::CancellationToken t, common::Sender<p3::Passing> s)
      : token(std::move(t)), sender(std::move(s)) {}

  const sdk::Api* api = nullptr;          // the library's functions (SDK mode only)
  std::optional<std::string> decoder_id;  // the server's MAC text once connected
  common::CancellationToken token;        // the run's token
  common::Sender<p3::Passing> sender;     // where converted passings go
  bool connected = false;                 // set by the connect callback, never cleared
  // Why the connection can't go on (a lost or refused connection, a passing that could
  // not be sent). Set by a callback, which also cancels the token; the message pump ends
  // the run with it as the error.
  std::optional<std::string> fatal;
};

}  // namespace mylapsx2
