#pragma once
// Loading a shared library at run time: dlopen/dlsym here, LoadLibrary/GetProcAddress on
// Windows. The one place of this module that calls the operating system for it.

#include <string>

#include "common/result.hpp"

namespace mylapsx2 {

// Why Windows could not load a library, as far as the loader tells it: the texts of the
// error message (load_failure_text). Plain data, so the wording is tested on every platform.
struct LoadFailure {
  enum class Kind {
    ModuleNotFound,  // 126: the library itself, or a library it needs, was not found
    NotWindows64,    // 193: the file is not a library for 64-bit Windows
    Other,
  };
  Kind kind = Kind::Other;
  std::string name;          // the name the program asked for
  std::string words;         // the system's words and "(os error N)"
  bool bare_name = true;     // `name` has no folder: Windows searched for it
  std::string found;         // the file Windows finds under `name` (its full path); empty: none
  std::string program_folder;  // where Windows looks first for a bare name
};

// The error text of a failed load: for "module not found" it names the file Windows found
// (so a library it needs is what is missing) or, when it found none, where it looked.
std::string load_failure_text(const LoadFailure& failure);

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
