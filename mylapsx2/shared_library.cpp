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

// The full path of the file that LoadLibrary finds under `name`, by the same search, without
// loading the libraries it needs (nor running its code); empty when there is none.
std::string found_library(const std::wstring& name) {
  HMODULE probe = ::LoadLibraryExW(name.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (probe == nullptr) return {};
  std::wstring buffer(MAX_PATH, L'\0');
  std::string path;
  while (true) {
    const DWORD size = GetModuleFileNameW(probe, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) break;
    if (size < buffer.size()) {
      path = common::platform::path_text(std::filesystem::path(buffer.substr(0, size)));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  ::FreeLibrary(probe);
  return path;
}

// The first file named `name` on the search path that SearchPath uses (close to LoadLibrary's;
// used where the loader can't open the file as a library at all); empty when there is none.
std::string searched_library(const std::wstring& name) {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = ::SearchPathW(nullptr, name.c_str(), nullptr, static_cast<DWORD>(buffer.size()), buffer.data(),
                                     nullptr);
    if (size == 0) return {};
    if (size < buffer.size()) return common::platform::path_text(std::filesystem::path(buffer.substr(0, size)));
    buffer.resize(size);
  }
}

// Windows' words for why LoadLibrary failed, with what a user needs to mend it: 126 says
// "module not found" both for the library and for a library it needs, so the text tells the
// two apart by looking for the library itself the way Windows does.
LoadFailure load_failure(const std::string& name, DWORD code) {
  LoadFailure failure;
  failure.name = name;
  failure.words = common::system_error_text(static_cast<int>(code)) + " (os error " + std::to_string(code) + ")";
  const std::wstring wide = common::platform::utf8_to_wide(name);
  failure.bare_name = !std::filesystem::path(wide).has_parent_path();
  failure.program_folder = common::platform::path_text(program_folder());
  if (code == ERROR_MOD_NOT_FOUND) {
    failure.kind = LoadFailure::Kind::ModuleNotFound;
    failure.found = found_library(wide);
  } else if (code == ERROR_BAD_EXE_FORMAT) {
    failure.kind = LoadFailure::Kind::NotWindows64;
    failure.found = searched_library(wide);
  }
  return failure;
}

}  // namespace
#endif

common::Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
#ifdef _WIN32
  HMODULE module = ::LoadLibraryW(common::platform::utf8_to_wide(name).c_str());
  if (module == nullptr) return common::make_error(load_failure_text(load_failure(name, ::GetLastError())));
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

std::string load_failure_text(const LoadFailure& f) {
  switch (f.kind) {
    case LoadFailure::Kind::NotWindows64:
      return (f.found.empty() ? f.name : f.found) + " is not a library for 64-bit Windows (os error 193)";
    case LoadFailure::Kind::ModuleNotFound:
      if (!f.found.empty()) return f.words + ": " + f.found + " was found, but a library it needs could not be loaded";
      if (!f.bare_name) return f.words + ": " + f.name + " was not found";
      return f.words + ": " + f.name + " was not found; it was looked for in the program's folder " +
             f.program_folder + ", the Windows system folders, the current folder and the folders on PATH";
    case LoadFailure::Kind::Other:
      break;
  }
  return f.words;
}

void* SharedLibrary::symbol(const char* name) const {
#ifdef _WIN32
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return ::dlsym(handle_, name);
#endif
}

}  // namespace mylapsx2
