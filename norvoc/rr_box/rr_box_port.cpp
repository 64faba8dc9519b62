#include "norvoc/rr_box/rr_box_port.hpp"

#include <array>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "port/io_error.hpp"
#include "port/serial_line.hpp"
#include "port/serial_open.hpp"

namespace norvoc::rr_box {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Waiting input is taken until nothing more comes within this time: more than the 16 ms a USB
// serial adapter may hold received bytes back before handing them on.
constexpr std::chrono::milliseconds kDiscardWait{20};
constexpr std::size_t kDiscardLimit = 64 * 1024;

// A serial line driven by an io_context of its own: each call runs one operation against a
// deadline on the calling thread, so the same code serves termios lines and Windows COM ports.
class AsioBoxPort final : public BoxPort {
 public:
  AsioBoxPort(std::unique_ptr<asio::io_context> io, asio::serial_port line)
      : io_(std::move(io)), line_(std::move(line)), timer_(*io_) {}

  ~AsioBoxPort() override {
    error_code ignored;
    line_.close(ignored);
  }

  error_code write(std::string_view bytes) override {
    std::size_t n = 0;
    return with_deadline(
        [&](auto done) { asio::async_write(line_, asio::buffer(bytes.data(), bytes.size()), done); }, n);
  }

  ByteRead read_byte() override {
    if (next_ < end_) return ByteRead{ahead_[next_++], {}};
    std::size_t n = 0;
    const auto ec = with_deadline([&](auto done) { line_.async_read_some(asio::buffer(ahead_), done); }, n);
    if (n > 0) {
      next_ = 1;
      end_ = n;
      return ByteRead{ahead_[0], {}};
    }
    next_ = end_ = 0;
    return ByteRead{0, ec ? ec : make_error_code(boost::system::errc::timed_out)};
  }

  std::string discard_input() override {
    std::string out(ahead_.begin() + static_cast<std::ptrdiff_t>(next_), ahead_.begin() + static_cast<std::ptrdiff_t>(end_));
    next_ = end_ = 0;
    // Reads with a short deadline until one brings nothing; the bound keeps a line that never
    // stops sending from holding the loop here.
    while (out.size() < kDiscardLimit) {
      std::size_t n = 0;
      with_deadline([&](auto done) { line_.async_read_some(asio::buffer(ahead_), done); }, n, kDiscardWait);
      if (n == 0) break;
      out.append(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }

  error_code set_read_timeout(std::chrono::milliseconds timeout) override {
    timeout_ = timeout;
    return {};
  }

  error_code flush() override { return port::drain_output(line_); }

  error_code set_dtr(bool high) override { return port::set_dtr(line_, high); }

  bool gone(const error_code& ec) const override { return port::serial_line_gone(ec); }

 private:
  // Runs the operation that `start` begins until it completes or the time-out passes (then it
  // is cancelled and the result is timed_out, unless it finished in the meantime).
  template <class Start>
  error_code with_deadline(Start start, std::size_t& transferred) {
    return with_deadline(start, transferred, timeout_);
  }

  template <class Start>
  error_code with_deadline(Start start, std::size_t& transferred, std::chrono::milliseconds timeout) {
    bool finished = false;
    bool expired = false;
    error_code result;
    io_->restart();
    start([&](const error_code& ec, std::size_t n) {
      finished = true;
      result = ec;
      transferred = n;
      timer_.cancel();
    });
    timer_.expires_after(timeout);
    timer_.async_wait([&](const error_code& ec) {
      if (ec || finished) return;
      expired = true;
      error_code ignored;
      line_.cancel(ignored);
    });
    io_->run();
    if (expired && (result == asio::error::operation_aborted || (!result && transferred == 0))) {
      return make_error_code(boost::system::errc::timed_out);
    }
    return result;
  }

  std::unique_ptr<asio::io_context> io_;
  asio::serial_port line_;
  asio::steady_timer timer_;
  std::chrono::milliseconds timeout_{100};
  std::array<std::uint8_t, 256> ahead_{};  // bytes read but not yet handed out
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

common::Result<std::unique_ptr<BoxPort>> open_box_port(const std::string& name, std::uint32_t baud) {
  auto io = std::make_unique<asio::io_context>(1);
  auto opened = port::open_serial_port(io->get_executor(), name, baud);
  if (!opened) return common::make_error(opened.error());
  std::unique_ptr<BoxPort> box = std::make_unique<AsioBoxPort>(std::move(io), std::move(*opened));
  return box;
}

std::string box_io_error_text(const boost::system::error_code& ec) { return port::io_display_text(ec); }

}  // namespace norvoc::rr_box
