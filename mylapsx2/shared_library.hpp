#pragma once
// Loading a shared library at run time: dlopen/dlsym here, LoadLibrary/GetProcAddress on
// Windows. The one place of this module that calls the operating system for it.

#include <string>

#include "common/result.hpp"

namespace mylapsx2 {

// A loaded library. It is never unloaded: code of it may still run (callbacks registered
// with it) until the process ends.
class SharedLibrary {
 public:
  // Loads the library by file name, searched the platform's usual way (LD_LIBRARY_PATH and
  // the system's directories; on Windows the program's folder first, then PATH). The error
  // text is the system's.
  static common::Result<SharedLibrary> open(const std::string& name);

  // The address of an exported function, or nullptr when the library has none by that name.
  void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace mylapsx2
