#pragma once
// A scripted P3 decoder for the loop tests: a TCP listener on 127.0.0.1 (port chosen by the
// system) that the test drives step by step with blocking calls and time-outs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/testing/sockets.hpp"

namespace port::testing {

// The bytes of a text dialect's line, and the text of bytes a converter wrote.
inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class FakeDecoder {
 public:
  explicit FakeDecoder(std::uint16_t port = 0) : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), port}) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Waits for the converter to connect. False on time-out.
  bool accept(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    if (!ready(acceptor_.native_handle(), within)) return false;
    client_.emplace(io_);
    acceptor_.accept(*client_);
    return true;
  }

  void write(const std::vector<std::uint8_t>& bytes) { boost::asio::write(*client_, boost::asio::buffer(bytes)); }

  // What the converter wrote, until `count` bytes have come or the time is up.
  std::vector<std::uint8_t> read(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ready(client_->native_handle(), left)) break;
      std::uint8_t buf[1024];
      boost::system::error_code ec;
      const auto n = client_->read_some(boost::asio::buffer(buf, std::min(sizeof buf, count - out.size())), ec);
      if (ec) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Whole frames the converter wrote (each up to its 0x8F), until `count` have come.
  std::vector<std::vector<std::uint8_t>> read_frames(std::size_t count,
                                                     std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::vector<std::vector<std::uint8_t>> frames(1);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (frames.size() <= count && std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto byte = read(1, left);
      if (byte.empty()) break;
      frames.back().push_back(byte[0]);
      if (byte[0] == 0x8F) frames.emplace_back();
    }
    frames.pop_back();
    return frames;
  }

  // An orderly close of the decoder's side.
  void close_client() {
    boost::system::error_code ec;
    client_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    client_->close(ec);
    client_.reset();
  }

  // An abortive close: the converter's next read fails with "connection reset".
  void reset_client() {
    boost::system::error_code ec;
    client_->set_option(boost::asio::socket_base::linger(true, 0), ec);
    client_->close(ec);
    client_.reset();
  }

  // Stops listening: a new connection attempt is refused.
  void stop_listening() { acceptor_.close(); }

 private:
  static bool ready(norvoc_testing::socket_t fd, std::chrono::milliseconds within) {
    return norvoc_testing::readable_within(fd, static_cast<int>(within.count()));
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ip::tcp::socket> client_;
};

}  // namespace port::testing
