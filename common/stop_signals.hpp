#pragma once
// Stopping a program from outside: Ctrl-C, SIGTERM, and on Windows Ctrl-Break and closing
// the console window. The only signal code of the programs.

#include <functional>
#include <memory>
#include <string>

namespace common {

// While an instance lives, the first stop request calls `on_stop` (on a thread of its own,
// with the request's name, e.g. "SIGINT") and a second one ends the process at once, with
// exit code 128 + the signal number (130 for Ctrl-C). One instance at a time.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(const std::string& name)> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A write to a closed pipe or socket gives an error instead of ending the process
// (SIGPIPE ignored on POSIX; nothing to do on Windows). Every program calls it first.
void ignore_broken_pipes();

}  // namespace common
