/*
 * Puts system-specific calls behind functions with one signature, choosing the Windows or POSIX
 * body at compile time. Refusals by the system come back as a null pointer, nullopt, an empty list
 * or a fallback value, which lets the crash reporter and telemetry carry on. On Windows, arguments
 * and environment values are read as UTF-16 and pass through wide_to_utf8, so callers handle UTF-8
 * on every system.
 */
#include "common/platform.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "logs/log.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <execinfo.h>
#endif
#endif

namespace common::platform {

std::filesystem::path temp_directory() {
  // The error_code overload reports an unusable directory here instead of throwing; a fixed path
  // then takes its place.
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec) {
#ifdef _WIN32
    return std::filesystem::path("C:\\Windows\\Temp");
#else
    return std::filesystem::path("/tmp");
#endif
  }
  return p;
}

std::FILE* create_private_file(const std::filesystem::path& path) {
#ifdef _WIN32
  int fd = -1;
  // _O_EXCL makes the call fail if the file exists, and _O_BINARY keeps line ends as written.
  if (_wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYWR,
                _S_IREAD | _S_IWRITE) != 0) {
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  // The stream takes over the descriptor only on success; otherwise it has to be closed here.
  if (f == nullptr) _close(fd);
  return f;
#else
  // O_CREAT with O_EXCL refuses an existing name, so nothing is overwritten. O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  // The umask can only take bits away; make sure nobody else may read the file either way.
  ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
#endif
}

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  // Text of nothing but whitespace has no first character to keep, so it counts as empty.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> raw_machine_id() {
#ifdef _WIN32
  char buf[256];
  DWORD size = sizeof(buf);
  // The WOW6464KEY flag makes a 32-bit build read the 64-bit registry view, so both builds find
  // the same value.
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string id = trim(std::string(buf));
  if (id.empty()) return std::nullopt;
  return id;
#else
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    std::getline(in, line);
    line = trim(line);
    // An empty first file doesn't end the search; the second path is tried as well.
    if (!line.empty()) return line;
  }
  return std::nullopt;
#endif
}

const char* os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::vector<std::string> capture_backtrace() {
  std::vector<std::string> frames;
#if !defined(_WIN32) && defined(__GLIBC__)
  void* addresses[64];
  // Deeper stacks are cut to 64 frames. The frames of this function and its callers in the
  // reporter are part of the list.
  const int n = ::backtrace(addresses, 64);
  if (n <= 0) return frames;
  char** symbols = ::backtrace_symbols(addresses, n);
  if (symbols == nullptr) return frames;
  for (int i = 0; i < n; ++i) frames.emplace_back(symbols[i]);
  // backtrace_symbols returns one malloc block holding the array and its texts, so a single free
  // releases both, after the texts have been copied.
  std::free(symbols);
#endif
  return frames;
}

bool stderr_supports_colour() {
  const char* style = std::getenv(logs::kStyleEnv);
  return logs::stderr_colour(style != nullptr ? style : "auto");
}

Utf8Args::Utf8Args(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) texts_.push_back(wide_to_utf8(wide[i]));
    LocalFree(wide);
  }
  // Falls back to the narrow arguments if the wide command line couldn't be split.
  if (texts_.empty()) texts_.assign(argv, argv + argc);
#else
  texts_.assign(argv, argv + argc);
#endif
  // Pointers are taken only once texts_ is complete: growing the vector moves the strings, and
  // short ones keep their characters inside the object. Copying is deleted for the same reason.
  for (auto& t : texts_) pointers_.push_back(t.data());
  pointers_.push_back(nullptr);
}

std::optional<std::string> environment_variable(const std::string& name) {
#ifdef _WIN32
  // The process's own wide block (the C runtime's _putenv writes it too).
  const std::wstring wide_name = utf8_to_wide(name);
  std::wstring value(64, L'\0');
  while (true) {
    // Size 0 can mean an unset or an empty variable, and the last error tells them apart. Clearing
    // it first keeps an older error from being read as this call's.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success size leaves out the terminator; when the buffer is too small it includes it. A
    // value of 100 characters first returns 101 for the 64-unit buffer, which grows to 101; the
    // next call returns 100 and fits. It loops because the value may change between calls.
    if (size < value.size()) return wide_to_utf8(std::wstring_view(value.data(), size));
    value.resize(size);
  }
#else
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
#endif
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) {
  // u8string() yields char8_t in C++20, which doesn't convert to std::string, hence the copy by
  // element.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32
std::string wide_to_utf8(std::wstring_view text) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures. With an explicit length no terminator is counted, so out gets
  // exactly the converted bytes.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring utf8_to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), units);
  return out;
}
#endif

// Linux allows 16 bytes with the terminator and rejects a longer name outright, hence the cut to
// 15. On other systems this does nothing.
void set_native_thread_name(const std::string& name) {
#if defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace common::platform
