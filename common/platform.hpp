#pragma once
// The few operating-system calls of the shared services, each behind a small function so
// a port to another system changes this file pair only.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::platform {

// The system's temporary directory (TMPDIR and friends on POSIX, GetTempPath on Windows).
std::filesystem::path temp_directory();

// Creates a new file that must not exist yet, readable and writable by its owner only
// (mode 0600), without following a symbolic link. nullptr when it can't be created.
std::FILE* create_private_file(const std::filesystem::path& path);

// The machine's raw identifier (/etc/machine-id, else /var/lib/dbus/machine-id; the
// registry's MachineGuid on Windows), trimmed; nullopt when unreadable or empty.
// Never send or log it as it is: see app_machine_uuid in common/telemetry.hpp.
std::optional<std::string> raw_machine_id();

// "linux", "windows", "macos", ... and "x86_64", "aarch64", ... of this build.
const char* os_name();
const char* arch_name();

// The calling thread's stack, one text per frame, innermost first; empty where unsupported.
std::vector<std::string> capture_backtrace();

// True when standard error shows colours, by the logger's rule (logs::stderr_colour).
bool stderr_supports_colour();

// The program's arguments as UTF-8 texts. On Windows they are read from the wide command line,
// so names outside the system's ANSI code page (Cyrillic, CJK, emoji) arrive whole; elsewhere
// they are argv as given. argv() ends with a null pointer like main's and lives as long as
// this object.
class Utf8Args {
 public:
  Utf8Args(int argc, char** argv);
  Utf8Args(const Utf8Args&) = delete;
  Utf8Args& operator=(const Utf8Args&) = delete;
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// An environment variable as UTF-8 text (read wide on Windows); nullopt when not set.
std::optional<std::string> environment_variable(const std::string& name);

// A path as UTF-8 text (on Windows path.string() fails for names outside the ANSI code page).
std::string path_text(const std::filesystem::path& path);

#ifdef _WIN32
// Conversions between UTF-8 and Windows' UTF-16; invalid sequences become U+FFFD.
std::string wide_to_utf8(std::wstring_view text);
std::wstring utf8_to_wide(std::string_view text);
#endif

// Gives the calling thread a name visible to debuggers (cut to what the system allows).
void set_native_thread_name(const std::string& name);

}  // namespace common::platform
