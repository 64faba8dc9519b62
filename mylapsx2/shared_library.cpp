#include "mylapsx2/shared_library.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace mylapsx2 {

common::Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
#ifdef _WIN32
  HMODULE module = ::LoadLibraryA(name.c_str());
  if (module == nullptr) {
    return common::make_error("error " + std::to_string(::GetLastError()));
  }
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
