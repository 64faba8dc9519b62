/*
 * Turns an escaped exception into one of three outputs: a crash report file with a notice, an
 * error record, or a plain line on standard error. Each installer sets g_hook and the terminate
 * handler; on_terminate and the threads of spawn_detached hand their exception to report_panic,
 * which reads it through panic_info and picks the output by g_hook. The thread name is looked up
 * while reporting, so the report has to be made on the thread where the exception escaped.
 * report_panic returns to its caller, whereas on_terminate ends in abort.
 */
#include "common/panic.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "common/common_args.hpp"
#include "common/platform.hpp"
#include "common/product.hpp"
#include "logs/log.hpp"

namespace common {
namespace {

enum class Hook : int { None, CrashReport, PanicLog };

// Atomic because a detached thread may report while another thread is switching from one hook to
// the next.
std::atomic<Hook> g_hook{Hook::None};
std::mutex g_program_mutex;
std::string g_program = "norvoc";  // guarded by g_program_mutex

// Set during static initialisation, which runs on the main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();
// Trivially destructible on purpose: with MinGW's thread model the destructor of a
// thread_local object can run after the thread's TLS block has been freed, which corrupts the
// heap at the end of every named thread.
struct ThreadName {
  // Not null-terminated: size says how many bytes count.
  std::array<char, 64> text;
  std::size_t size;
  // Tells a thread that was given an empty name from one that was given none.
  bool set;
};
thread_local ThreadName t_thread_name{};

std::string demangle(const char* name) {
#if defined(__GNUC__)
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d != nullptr) {
    std::string out(d);
    // __cxa_demangle allocates its result with malloc, so it has to be released with free.
    std::free(d);
    return out;
  }
#endif
  return name;
}

std::string toml_string(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20 test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Writes the report file; its path, or nullopt when it could not be written.
std::optional<std::string> write_report_file(const std::string& program, const PanicInfo& info) {
  // A failure in here must not cost the user the notice: whatever is thrown becomes nullopt, and
  // print_crash_notice then shows a placeholder for the path.
  try {
    const std::string name =
        "report-" + boost::uuids::to_string(boost::uuids::random_generator()()) + ".toml";
    const auto path = platform::temp_directory() / name;
    std::FILE* f = platform::create_private_file(path);
    if (f == nullptr) return std::nullopt;
    std::string body;
    body += "name = " + toml_string(program) + "\n";
    body += "operating_system = " +
            toml_string(std::string(platform::os_name()) + " " + platform::arch_name()) + "\n";
    body += "version = " + toml_string(version_text()) + "\n";
    body += "thread = " + toml_string(info.thread) + "\n";
    body += "message = " + toml_string(info.message) + "\n";
    body += "location = " + toml_string(info.file + ":" + std::to_string(info.line)) + "\n";
    body += "backtrace = [\n";
    for (const auto& frame : platform::capture_backtrace()) body += "  " + toml_string(frame) + ",\n";
    body += "]\n";
    const bool written = std::fwrite(body.data(), 1, body.size(), f) == body.size();
    // fclose flushes what fwrite left in the buffer, so a full disk may show up only here. Both
    // results are taken before the test, which closes the file after a short write too.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) return std::nullopt;
    return platform::path_text(path);
  } catch (...) {
    return std::nullopt;
  }
}

void print_crash_notice(const std::string& program, const std::optional<std::string>& path) {
  std::string text;
  const bool colour = platform::stderr_supports_colour();
  if (colour) text += "\x1b[31m";
  text += "Well, this is embarrassing.\n\n";
  text += program +
          " had a problem and crashed. To help us diagnose the problem you can send us a crash "
          "report.\n\n";
  text += "We have generated a report file at \"" + path.value_or("<Failed to store file to disk>") +
          "\". Submit an issue or email with the subject of \"" + program +
          " Crash Report\" and include the report as an attachment.\n\n";
  if (*kHomepage != '\0') text += std::string("- Homepage: ") + kHomepage + "\n";
  if (*kAuthors != '\0') text += std::string("- Authors: ") + kAuthors + "\n";
  text +=
      "\nWe take privacy seriously, and do not perform any automated error collection. In order "
      "to improve the software, we rely on people to submit reports.\n\n";
  text += "Thank you kindly!\n";
  if (colour) text += "\x1b[0m";
  logs::write_stderr(text);
}

// The exception is null when terminate was reached without a throw, for instance by destroying a
// std::thread that is still joinable. That case has nothing to hand to report_panic, so the text
// is built here and no report file is written.
[[noreturn]] void on_terminate() noexcept {
  if (auto e = std::current_exception()) {
    report_panic(e);
  } else {
    PanicInfo info{current_thread_name(), "terminate called without an active exception",
                   "<unknown>", 0};
    const std::string text = panic_text(info);
    // With error records for "panic" filtered out, the text goes to standard error so that the
    // abort isn't silent.
    if (g_hook.load() == Hook::PanicLog && logs::enabled(logs::Level::Error, "panic")) {
      logs::write(logs::Level::Error, "panic", text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }
  // A terminate handler may not return.
  std::abort();
}

}  // namespace

// The default argument is evaluated at the call site. A helper that wraps panic() must take and
// pass on a source_location, or its own line is reported.
void panic(const std::string& message, std::source_location where) {
  throw Panic(message, where);
}

void install_crash_report_hook(const std::string& program_name) {
  if (std::getenv(kBacktraceEnv) != nullptr) return;  // the runtime's own message applies
  {
    std::lock_guard lock(g_program_mutex);
    // Stored before the hook is switched, so a report that sees CrashReport finds the right
    // program name.
    g_program = program_name;
  }
  g_hook.store(Hook::CrashReport);
  std::set_terminate(on_terminate);
}

void install_panic_log_hook() {
  g_hook.store(Hook::PanicLog);
  // Set again because install_crash_report_hook returns early, without a handler, when the
  // backtrace variable is present.
  std::set_terminate(on_terminate);
}

// Rethrows the exception to learn its type. Panic is caught before std::exception, its base, or
// its location would be lost. A null pointer keeps the defaults set first.
PanicInfo panic_info(std::exception_ptr error) {
  PanicInfo info;
  info.thread = current_thread_name();
  info.message = "Box<Any>";
  info.file = "<unknown>";
  if (!error) return info;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.message = p.what();
    info.file = p.where().file_name();
    info.line = p.where().line();
  } catch (const std::exception& e) {
    info.message = e.what();
    info.file = "<" + demangle(typeid(e).name()) + ">";
  } catch (...) {
#if defined(__GNUC__)
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      info.file = "<" + demangle(t->name()) + ">";
    }
#endif
  }
  return info;
}

std::string panic_text(const PanicInfo& info) {
  return "thread '" + info.thread + "' panicked at '" + info.message + "': " + info.file + ":" +
         std::to_string(info.line);
}

void report_panic(std::exception_ptr error) noexcept {
  try {
    const PanicInfo info = panic_info(error);
    switch (g_hook.load()) {
      case Hook::CrashReport: {
        // Copied under the lock so that the mutex isn't held while the file and the notice are
        // written.
        std::string program;
        {
          std::lock_guard lock(g_program_mutex);
          program = g_program;
        }
        print_crash_notice(program, write_report_file(program, info));
        return;
      }
      case Hook::PanicLog:
        logs::error("panic", "{}", panic_text(info));
        return;
      case Hook::None: {
        const std::string text = panic_text(info) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return;
      }
    }
  } catch (...) {
    // Fixed text, because building a message could throw again, and leaving a noexcept function
    // that way would call terminate.
    std::fputs("panic while reporting a panic\n", stderr);
  }
}

void set_thread_name(const std::string& name) {
  // Cuts by bytes: a name of 70 bytes keeps its first 64. The native call below gets the full name
  // and applies its own limit.
  t_thread_name.size = std::min(name.size(), t_thread_name.text.size());
  std::copy_n(name.data(), t_thread_name.size, t_thread_name.text.data());
  t_thread_name.set = true;
  platform::set_native_thread_name(name);
}

std::string current_thread_name() {
  // A name that was set wins, even on the main thread.
  if (t_thread_name.set) return std::string(t_thread_name.text.data(), t_thread_name.size);
  if (std::this_thread::get_id() == g_main_thread) return "main";
  return "<unnamed>";
}

// Nothing joins the thread, so fn must own, or otherwise keep alive, what it uses. The name is set
// inside the new thread because set_thread_name acts on its caller.
bool spawn_detached(const std::string& name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)]() noexcept {
      if (!name.empty()) set_thread_name(name);
      try {
        fn();
      } catch (...) {
        report_panic(std::current_exception());
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // std::thread's constructor throws this when the system can't start a thread; fn has not run
    // then.
    return false;
  }
}

}  // namespace common
