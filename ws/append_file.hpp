#pragma once
// A file opened for appending, written with one system write call per piece of text, so a
// reader of the file sees either the whole text or none of it. The only platform code of
// the RaceResult file output. Not thread-safe; closed on destruction.

#include <cstddef>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

namespace ws {

class AppendFile {
 public:
  // Opens `path` for appending, creating it (mode 0644 on POSIX) when missing; an existing
  // file is never truncated. On failure the result is not open and `ec` holds the error.
  static AppendFile open(const std::string& path, boost::system::error_code& ec);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  bool is_open() const { return fd_ >= 0; }

  // Appends the whole text at the end of the file. One write call normally takes it all;
  // a short write (disk nearly full, signal) is continued until the text is written or an
  // error occurs. `written` (when given) gets the number of bytes that reached the file,
  // also on an error.
  boost::system::error_code write_all(std::string_view text, std::size_t* written = nullptr);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ws
