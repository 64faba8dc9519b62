#include "mylapsx2/shared_library.hpp"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "common/os_error.hpp"
#include "common/platform.hpp"
#else
#include <dlfcn.h>
#endif

namespace mylapsx2 {

#ifdef _WIN32
namespace {

// The folder of the running program, where Windows looks for a library first.
std::filesystem::path program_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return {};
    if (size < buffer.size()) return std::filesystem::path(buffer.substr(0, size)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

// Windows' words for why LoadLibrary failed, with what a user needs to mend it: 126 says
// "module not found" both for the library and for a library it needs, so the text tells the
// two apart and names where the library was looked for.
std::string load_error_text(const std::string& name, DWORD code) {
  const std::string words = common::system_error_text(static_cast<int>(code)) + " (os error " +
                            std::to_string(code) + ")";
  const std::filesystem::path given = std::filesystem::path(common::platform::utf8_to_wide(name));
  const bool bare_name = !given.has_parent_path();
  const std::filesystem::path folder = program_folder();
  const std::filesystem::path candidate = bare_name ? folder / given : given;
  std::error_code ec;
  const bool exists = std::filesystem::is_regular_file(candidate, ec);
  if (code == ERROR_BAD_EXE_FORMAT) {
    return common::platform::path_text(candidate) + " is not a library for 64-bit Windows (os error 193)";
  }
  if (code != ERROR_MOD_NOT_FOUND) return words;
  if (exists) {
    return words + ": " + common::platform::path_text(candidate) +
           " is there, but a library it needs was not found";
  }
  if (!bare_name) return words + ": " + common::platform::path_text(candidate) + " was not found";
  return words + ": " + name + " was not found; it was looked for in the program's folder " +
         common::platform::path_text(folder) +
         ", the Windows system folders, the current folder and the folders on PATH";
}

}  // namespace
#endif

common::Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
#ifdef _WIN32
  HMODULE module = ::LoadLibraryW(common::platform::utf8_to_wide(name).c_str());
  if (module == nullptr) return common::make_error(load_error_text(name, ::GetLastError()));
  return SharedLibrary(reinterpret_cast<void*>(module));
#else
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return common::make_error(why != nullptr ? why : "unknown error");
  }
  return SharedLibrary(handle);
#endif
}

void* SharedLibrary::symbol(const char* name) const {
#ifdef _WIN32
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return ::dlsym(handle_, name);
#endif
}

}  // namespace mylapsx2
