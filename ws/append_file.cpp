#include "ws/append_file.hpp"

#include <cerrno>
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
#include <unistd.h>
#endif

namespace ws {
namespace {

// The error of the last failed call: on Windows the Windows code the C runtime got (a file
// held open by another program is a sharing violation, not errno's "Permission denied").
boost::system::error_code last_error() { return common::last_crt_file_error(); }

#ifdef _WIN32
// The path is UTF-8; opened wide, so any folder name works whatever the ANSI code page.
int open_append(const std::string& path) {
  return ::_wopen(common::platform::utf8_to_wide(path).c_str(),
                  _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const char* data, std::size_t size) {
  const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  return ::_write(fd, data, chunk);
}
void close_fd(int fd) { ::_close(fd); }
#else
int open_append(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
void close_fd(int fd) { ::close(fd); }
#endif

}  // namespace

AppendFile AppendFile::open(const std::string& path, boost::system::error_code& ec) {
  common::reset_crt_file_error();
  const int fd = open_append(path);
  ec = fd < 0 ? last_error() : boost::system::error_code{};
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) close_fd(fd_);
}

boost::system::error_code AppendFile::write_all(std::string_view text, std::size_t* written) {
  std::size_t done = 0;
  if (written) *written = 0;
  if (fd_ < 0) return boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
  while (!text.empty()) {
    common::reset_crt_file_error();
    const long n = write_some(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return boost::system::errc::make_error_code(boost::system::errc::io_error);
    text.remove_prefix(static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
    if (written) *written = done;
  }
  return {};
}

}  // namespace ws
