#pragma once
// A scripted ProChip decoder for the server tests: a blocking TCP client with time-outs.


#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/testing/sockets.hpp"

namespace norvoc::prochip::testing {

class ProchipTestClient {
 public:
  // A receive buffer of `receive_buffer` bytes (0: the system's) makes a decoder that reads its
  // acknowledgements slowly, so that they queue up in the server.
  explicit ProchipTestClient(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  void send(const std::string& text) { boost::asio::write(socket_, boost::asio::buffer(text)); }

  // What the server wrote until `count` bytes have come, the server closed, or the time is up.
  std::string read(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (out.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) break;
      char buf[1024];
      boost::system::error_code ec;
      const auto n = socket_.read_some(boost::asio::buffer(buf, std::min(sizeof buf, count - out.size())), ec);
      if (ec) {
        closed_ = true;
        break;
      }
      out.append(buf, n);
    }
    return out;
  }

  // True once the server has closed the connection (end of stream within the time).
  bool closed_by_server(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) return false;
      char buf[256];
      boost::system::error_code ec;
      socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) closed_ = true;
    }
    return true;
  }

  // Ends the sending side only (a half-close): the server reads the end of the stream while
  // this side still reads.
  void end_sending() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // Ends the connection with a reset (RST): the server's next read fails.
  void reset() {
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

 private:
  bool readable(std::chrono::milliseconds within) {
    return norvoc_testing::readable_within(socket_.native_handle(), static_cast<int>(within.count()));
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool closed_ = false;
};

}  // namespace norvoc::prochip::testing
