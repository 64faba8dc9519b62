#pragma once
// What happens when an exception escapes (this system's "panic").
//
// Two hooks, one after the other, in the decoder converters:
//   1. install_crash_report_hook(program) first of all: an exception that escapes while the
//      command line is read writes a crash report file "report-<uuid>.toml" into the
//      temporary directory and prints a notice on standard error. Setting the environment
//      variable NORVOC_BACKTRACE (any value) keeps this hook from being installed; the C++
//      runtime's own message then applies.
//   2. install_panic_log_hook() once the command line has been read: from then on each
//      escaping exception becomes one error record, target "panic":
//        thread '<name>' panicked at '<message>': <file>:<line>
//
// An exception that leaves main (or any function marked noexcept, or a std::thread body)
// reaches std::terminate; both hooks install a terminate handler that reports it through
// the hook in force and then aborts. Whoever catches an exception escaping a task or a
// thread and wants to go on calls report_panic() instead.
//
// The message is the exception's what() ("Box<Any>" for something that isn't a
// std::exception). The location is the file and line where common::panic() was called;
// other exceptions carry no location, so their dynamic type stands in its place, in angle
// brackets, with line 0: "<std::out_of_range>:0".

#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace common {

inline constexpr const char* kBacktraceEnv = "NORVOC_BACKTRACE";

// An exception that knows where it was raised. Throw it through panic().
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

void install_crash_report_hook(const std::string& program_name);
void install_panic_log_hook();

// Reports an exception that escaped a task or a thread through the hook in force (with
// none installed: the same text as the panic record, on standard error). Never throws.
void report_panic(std::exception_ptr error) noexcept;

struct PanicInfo {
  std::string thread;   // the thread's name, "main", or "<unnamed>"
  std::string message;
  std::string file;
  std::uint32_t line = 0;
};
PanicInfo panic_info(std::exception_ptr error);
// "thread '<name>' panicked at '<message>': <file>:<line>".
std::string panic_text(const PanicInfo& info);

// Names the calling thread for panic reports (and debuggers).
void set_thread_name(const std::string& name);
// The name given by set_thread_name, "main" on the main thread, else "<unnamed>".
std::string current_thread_name();

// Starts a detached thread running fn; an exception escaping fn is reported through
// report_panic and ends only that thread. An empty name leaves the thread unnamed.
// False when the system refuses to start a thread.
bool spawn_detached(const std::string& name, std::function<void()> fn);

}  // namespace common
