// norvoc_prochip_script: a scripted ProChip decoder (protocol V2) for the end-to-end test.
//
//   norvoc_prochip_script HOST PORT NAME COUNT
//
// Connects to the converter (retrying for up to 10 s) and sends COUNT "Passing" messages with
// the ids 1..COUNT, the transponder codes NAME1..NAMECOUNT and NAME as decoder id. The
// messages are written in varied ways: whole, cut in two writes 20 ms apart, two messages in
// one write, and one message together with a "Ping". After each write it waits (5 s at most)
// for exactly the acknowledgements that write asked for, in order.
// Exit code 0 when every acknowledgement came as expected, 1 otherwise (the reason on
// standard error), 2 for a usage error.

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string message(const std::string& name, int id) {
  const int ms = id * 7 % 1000;
  const int sec = id % 60;
  const int min = id / 60 % 60;
  char time[32];
  std::snprintf(time, sizeof time, "10:%02d:%02d.%03d", min, sec, ms);
  return name + "@Passing@c=" + name + std::to_string(id) + "|d=230115|t=" + time + "|h=3|am=-61.5|dm=" + name +
         "@" + std::to_string(id) + "@$\r\n";
}

std::string ack(const std::string& name, int id) { return name + "@AckPassing@" + std::to_string(id) + "@$\n"; }

// Reads exactly `size` bytes within `limit`; what came otherwise.
std::string read_exactly(asio::io_context& io, tcp::socket& socket, std::size_t size, std::chrono::seconds limit) {
  std::string data(size, '\0');
  std::size_t got = 0;
  asio::async_read(socket, asio::buffer(data), [&](boost::system::error_code, std::size_t n) { got = n; });
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) {
    socket.cancel();
    io.restart();
    io.run();
  }
  data.resize(got);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: norvoc_prochip_script HOST PORT NAME COUNT\n";
    return 2;
  }
  const std::string host = argv[1], port = argv[2], name = argv[3];
  const int count = std::stoi(argv[4]);

  asio::io_context io;
  tcp::socket socket(io);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve(host, port), ec);
    if (!ec) break;
    if (std::chrono::steady_clock::now() > give_up) {
      std::cerr << "norvoc_prochip_script: can't connect to " << host << ":" << port << ": " << ec.message() << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  socket.set_option(tcp::no_delay(true));

  for (int id = 1; id <= count; ++id) {
    const std::string m = message(name, id);
    std::string expected = ack(name, id);
    switch (id % 4) {
      case 1: {  // cut in two writes
        const std::size_t cut = 1 + static_cast<std::size_t>(id) * 7 % (m.size() - 1);
        asio::write(socket, asio::buffer(m.substr(0, cut)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asio::write(socket, asio::buffer(m.substr(cut)));
        break;
      }
      case 2:  // two messages in one write
        if (id < count) {
          asio::write(socket, asio::buffer(m + message(name, id + 1)));
          expected += ack(name, id + 1);
          ++id;
        } else {
          asio::write(socket, asio::buffer(m));
        }
        break;
      case 3:  // a message and a Ping in one write
        asio::write(socket, asio::buffer(m + name + "@Ping@$\n"));
        expected += "norvoc@AckPing@$\n";
        break;
      default:
        asio::write(socket, asio::buffer(m));
    }
    const std::string got = read_exactly(io, socket, expected.size(), std::chrono::seconds(5));
    if (got != expected) {
      std::cerr << "norvoc_prochip_script: after passing " << id << " expected \"" << expected << "\", got \"" << got
                << "\"\n";
      return 1;
    }
  }
  std::cerr << "norvoc_prochip_script: " << count << " passings sent and acknowledged\n";
  return 0;
}
