#pragma once
// The few operating-system calls of the shared services, each behind a small function so
// a port to another system changes this file pair only.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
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

// True when standard error is a terminal that can show colours.
bool stderr_supports_colour();

// Gives the calling thread a name visible to debuggers (cut to what the system allows).
void set_native_thread_name(const std::string& name);

}  // namespace common::platform
