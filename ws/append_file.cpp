/*
 * Appends text to a file and cuts a known tail off a file's end, over a thin layer of system calls
 * written once for Windows and once for POSIX. AppendFile owns one descriptor, with -1 for not
 * open: open obtains it, write_all and ends_inside_line use it, a move hands it over and the
 * destructor closes it. cut_file_tail works by path instead, with a descriptor it opens and closes
 * within the one call. Errors are read through last_error right after the failed step, before
 * another system call can replace them.
 */
#include "ws/append_file.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <boost/system/errc.hpp>

#include "common/os_error.hpp"
#include "common/platform.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ws {
namespace {

// The error of the last failed call: on Windows the Windows code the C runtime got (a file
// held open by another program is a sharing violation, not errno's "Permission denied").
boost::system::error_code last_error() { return common::last_crt_file_error(); }

// The system calls, in a namespace of this file's own (several files share a translation unit).
namespace append_file_os {

#ifdef _WIN32
using FileOffset = long long;
// The path is UTF-8; opened wide, so any folder name works whatever the ANSI code page.
int open_file(const std::string& path, int flags) {
  // Binary mode keeps the C runtime from turning "\n" into "\r\n", so the bytes in the file match
  // the text and its length. _O_NOINHERIT keeps child processes from holding the file open.
  return ::_wopen(common::platform::utf8_to_wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
int open_append(const std::string& path, bool readable) {
  return open_file(path, (readable ? _O_RDWR : _O_WRONLY) | _O_APPEND | _O_CREAT);
}
int open_existing(const std::string& path) { return open_file(path, _O_RDWR); }
long write_some(int fd, const char* data, std::size_t size) {
  // _write returns an int, so a call is capped at 1 GiB to keep the count in range. A 3 GiB text
  // takes three rounds of the loop in write_all.
  const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  return ::_write(fd, data, chunk);
}
FileOffset file_size(int fd) {
  struct _stati64 st;
  return ::_fstati64(fd, &st) == 0 ? static_cast<FileOffset>(st.st_size) : -1;
}
// Reads `size` bytes at `offset`; the position moves, which an append-mode write ignores.
bool read_at(int fd, FileOffset offset, char* data, std::size_t size) {
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return false;
  // A short read counts as failure here, while the POSIX version goes on reading.
  return ::_read(fd, data, static_cast<unsigned>(size)) == static_cast<int>(size);
}
bool truncate_to(int fd, FileOffset size) { return ::_chsize_s(fd, size) == 0; }
void close_fd(int fd) { ::_close(fd); }
#else
using FileOffset = off_t;
int open_file(const std::string& path, int flags) {
  int fd;
  do {
    // The mode matters only when O_CREAT makes the file, and the umask still applies to it. An
    // open interrupted by a signal is tried again.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
int open_append(const std::string& path, bool readable) {
  return open_file(path, (readable ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT);
}
int open_existing(const std::string& path) { return open_file(path, O_RDWR); }
long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
FileOffset file_size(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}
bool read_at(int fd, FileOffset offset, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // pread takes its own offset and leaves the file position alone. Reaching the end of the file
    // before `size` bytes are in counts as failure.
    const auto n = ::pread(fd, data + done, size - done, offset + static_cast<FileOffset>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
bool truncate_to(int fd, FileOffset size) {
  int r;
  do {
    r = ::ftruncate(fd, size);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}
void close_fd(int fd) { ::close(fd); }
#endif

}  // namespace append_file_os

}  // namespace

AppendFile AppendFile::open(const std::string& path, boost::system::error_code& ec) {
  // Read access only serves ends_inside_line: a file we may append to but not read is still
  // appended to.
  common::reset_crt_file_error();
  int fd = append_file_os::open_append(path, true);
  bool readable = fd >= 0;
  // Any failure of the first open leads to the second try, so the error reported is that of the
  // write-only open.
  if (fd < 0) {
    common::reset_crt_file_error();
    fd = append_file_os::open_append(path, false);
  }
  ec = fd < 0 ? last_error() : boost::system::error_code{};
  return AppendFile(fd, readable);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), readable_(std::exchange(other.readable_, false)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its stale
  // number.
  if (this != &other) {
    if (fd_ >= 0) append_file_os::close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    readable_ = std::exchange(other.readable_, false);
  }
  return *this;
}

bool AppendFile::ends_inside_line() {
  if (fd_ < 0 || !readable_) return false;
  const append_file_os::FileOffset size = append_file_os::file_size(fd_);
  char last = '\n';
  // A size of 0 (empty file) and -1 (size not known) both end here as false. For a file holding
  // "ab\nc" the size is 4, the byte at offset 3 is 'c', and the result is true.
  if (size <= 0 || !append_file_os::read_at(fd_, size - 1, &last, 1)) return false;
  return last != '\n';
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) append_file_os::close_fd(fd_);
}

boost::system::error_code AppendFile::write_all(std::string_view text, std::size_t* written) {
  std::size_t done = 0;
  if (written) *written = 0;
  if (fd_ < 0) return boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
  // An empty text succeeds without a system call, but only on an open file. After a short write
  // the rest follows: of 10 bytes with 6 taken, `written` is 6 and the next call gets the last 4.
  while (!text.empty()) {
    common::reset_crt_file_error();
    const long n = append_file_os::write_some(fd_, text.data(), text.size());
    if (n < 0) {
      // An interrupted call that returns an error has written nothing, so the same bytes can be
      // sent again without doubling them.
      if (errno == EINTR) continue;
      return last_error();
    }
    // No progress is treated as an error, otherwise the loop could run forever.
    if (n == 0) return boost::system::errc::make_error_code(boost::system::errc::io_error);
    text.remove_prefix(static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
    if (written) *written = done;
  }
  return {};
}

TailCut cut_file_tail(const std::string& path, std::string_view tail, boost::system::error_code& ec) {
  ec = {};
  // An empty tail would match every file and be reported as Cut with nothing removed.
  if (tail.empty()) return TailCut::NotThere;
  common::reset_crt_file_error();
  const int fd = append_file_os::open_existing(path);
  if (fd < 0) {
    const auto error = last_error();
    // A missing file is an ordinary NotThere; other open errors go to the caller.
    if (error != boost::system::errc::no_such_file_or_directory) ec = error;
    return TailCut::NotThere;
  }
  TailCut result = TailCut::NotThere;
  const append_file_os::FileOffset size = append_file_os::file_size(fd);
  const auto length = static_cast<append_file_os::FileOffset>(tail.size());
  std::string end(tail.size(), '\0');
  common::reset_crt_file_error();
  if (size < 0) {
    // A file shorter than the tail matches neither branch and stays NotThere without an error.
    ec = last_error();
  } else if (size >= length) {
    // With a size of 100 and a tail of 8 bytes, the bytes from offset 92 are compared and, when
    // equal, the file is truncated to 92.
    if (!append_file_os::read_at(fd, size - length, end.data(), end.size())) {
      ec = last_error();
    } else if (end == tail) {
      common::reset_crt_file_error();
      if (append_file_os::truncate_to(fd, size - length)) {
        result = TailCut::Cut;
      } else {
        ec = last_error();
      }
    }
  }
  // Each branch above comes through here, so the descriptor is closed on errors too, after `ec`
  // has been set.
  append_file_os::close_fd(fd);
  return result;
}

}  // namespace ws
