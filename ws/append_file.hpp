#pragma once
// A file opened for appending, written with one system write call per piece of text, so a
// reader of the file sees either the whole text or none of it; and the cut that takes a piece
// of text off the end of a file again. The only platform code of the RaceResult file output.
// Not thread-safe; closed on destruction.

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

  // True when the file holds something and its last byte is not a line feed: what is appended
  // next would continue a line that some earlier writer (a crash, a power cut) left unended.
  // False also when that can't be read (a file we may write but not read).
  bool ends_inside_line();

  // Appends the whole text at the end of the file. One write call normally takes it all;
  // a short write (disk nearly full, signal) is continued until the text is written or an
  // error occurs. `written` (when given) gets the number of bytes that reached the file,
  // also on an error.
  boost::system::error_code write_all(std::string_view text, std::size_t* written = nullptr);

 private:
  AppendFile(int fd, bool readable) : fd_(fd), readable_(readable) {}
  int fd_ = -1;
  bool readable_ = false;
};

// What cut_file_tail did.
enum class TailCut {
  Cut,       // the file ended with the tail, which is gone now
  NotThere,  // the file does not end with it (or does not exist): left as it is
};

// Takes `tail` off the end of the file at `path` when the file ends with exactly those bytes
// (truncates it by their size); any other file is left alone. `ec` holds the error of a call
// that failed (the file is then as it was).
TailCut cut_file_tail(const std::string& path, std::string_view tail, boost::system::error_code& ec);

}  // namespace ws
