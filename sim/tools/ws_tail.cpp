// norvoc_ws_tail: a small WebSocket client for the converters' JSON output. Prints every text
// message it receives as one line on standard output (or only counts them), for the demo, the
// end-to-end tests and the throughput benchmark.
//
//   norvoc_ws_tail HOST PORT [--count N] [--quiet] [--until TEXT] [--timeout-secs S] [--retry-secs S]
//                  [--check-order]
//   norvoc_ws_tail --help    (this usage on standard output, exit code 0)
//
// --count N        end after N messages (exit code 0), else run until the server closes
// --quiet          print nothing per message
// At the end "messages N seconds T rate R" (first to last message) goes to standard output
// with --quiet, else to standard error.
// --until TEXT     end (exit code 0) after a message that contains TEXT
// --timeout-secs S give up after S seconds without a message (exit code 3)
// --retry-secs S   keep trying to connect for up to S seconds (default 10)
// --check-order    also "numbers N first F last L breaks B" at the end, next to the rate:
//                  N messages had a passing number, B of them did not follow the one before
//                  by one (a gap, a repeat or a number out of order)

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace beast = boost::beast;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kUsage =
    "usage: norvoc_ws_tail HOST PORT [--count N] [--quiet] [--until TEXT] [--timeout-secs S] "
    "[--retry-secs S] [--check-order]\n";

// A whole non-negative decimal number, else none.
bool read_number(const std::string& text, long long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    out = std::stoll(text);
  } catch (const std::exception&) {
    return false;  // out of range
  }
  return true;
}

// The passing numbers of the messages, as --check-order counts them.
struct PassingOrder {
  long long numbers = 0;
  unsigned long long first = 0;
  unsigned long long last = 0;
  long long breaks = 0;

  void see(std::string_view text) {
    constexpr std::string_view kKey = "\"passing_number\":";
    const auto at = text.find(kKey);
    if (at == std::string_view::npos) return;
    unsigned long long n = 0;
    const char* p = text.data() + at + kKey.size();
    const char* end = text.data() + text.size();
    if (std::from_chars(p, end, n).ec != std::errc()) return;
    if (numbers == 0) {
      first = n;
    } else if (n != last + 1) {
      ++breaks;
    }
    last = n;
    ++numbers;
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (argc < 3) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string host = argv[1];
  const std::string port = argv[2];
  long long count = -1;
  bool quiet = false;
  bool check_order = false;
  long long timeout_secs = 0;
  long long retry_secs = 10;
  std::string until;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    bool ok = true;
    if (a == "--count" && has_value) ok = read_number(argv[++i], count);
    else if (a == "--quiet") quiet = true;
    else if (a == "--check-order") check_order = true;
    else if (a == "--timeout-secs" && has_value) ok = read_number(argv[++i], timeout_secs);
    else if (a == "--retry-secs" && has_value) ok = read_number(argv[++i], retry_secs);
    else if (a == "--until" && has_value) until = argv[++i];
    else {
      std::cerr << "norvoc_ws_tail: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
    if (!ok) {
      std::cerr << "norvoc_ws_tail: " << a << " takes a whole number, not " << argv[i] << "\n" << kUsage;
      return 2;
    }
  }
  // Longer waits than a century are a century: the deadlines below must not overflow.
  constexpr long long kCentury = 100LL * 365 * 24 * 3600;
  timeout_secs = std::min(timeout_secs, kCentury);
  retry_secs = std::min(retry_secs, kCentury);

  // Standard output goes through its own buffer, not through C's stdio message by message.
  std::ios::sync_with_stdio(false);
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(retry_secs);
  for (;;) {
    try {
      tcp::resolver resolver(io);
      beast::get_lowest_layer(ws).connect(resolver.resolve(host, port));
      ws.handshake(host + ":" + port, "/");
      break;
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() > give_up) {
        std::cerr << "norvoc_ws_tail: can't connect to " << host << ":" << port << ": " << e.what()
                  << "\n";
        return 1;
      }
      beast::get_lowest_layer(ws).close();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  {
    beast::error_code local_ec;
    const auto local = beast::get_lowest_layer(ws).socket().local_endpoint(local_ec);
    std::cerr << "norvoc_ws_tail: connected to ws://" << host << ":" << port << "/ from port "
              << (local_ec ? 0 : local.port()) << "\n";
  }

  long long received = 0;
  PassingOrder order;
  std::chrono::steady_clock::time_point first{};
  beast::flat_buffer buffer;
  int code = 0;
  // One read after the other inside one run of the context: a burst is read at the speed of
  // the parsing, without a round through the context and a new time limit per message.
  // The time limit moves on at most once a second, so "no message for S s" may take up to
  // a second longer.
  std::chrono::steady_clock::time_point limit_set{};
  std::function<void()> read_next = [&] {
    if (count >= 0 && received >= count) return;
    if (timeout_secs > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now - limit_set >= std::chrono::seconds(1)) {
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(timeout_secs));
        limit_set = now;
      }
    } else {
      beast::get_lowest_layer(ws).expires_never();
    }
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == beast::error::timeout) {
          std::cerr << "norvoc_ws_tail: no message for " << timeout_secs << " s\n";
          code = 3;
        } else if (ec != beast::websocket::error::closed) {
          std::cerr << "norvoc_ws_tail: " << ec.message() << "\n";
          code = count >= 0 ? 1 : 0;
        }
        return;
      }
      if (received == 0) first = std::chrono::steady_clock::now();
      ++received;
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      // Flushed only when no further message is waiting, so a fast sender is read at full
      // speed and a slow one is still shown message by message.
      if (!quiet) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.put('\n');
        beast::error_code avail_ec;
        if (beast::get_lowest_layer(ws).socket().available(avail_ec) == 0 || avail_ec) {
          std::cout << std::flush;
        }
      }
      if (check_order) order.see(text);
      const bool last = !until.empty() && text.find(until) != std::string_view::npos;
      buffer.consume(buffer.size());
      if (!last) read_next();
    });
  };
  read_next();
  io.restart();
  io.run();
  {
    const double secs =
        received > 0
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count()
            : 0.0;
    std::fprintf(quiet ? stdout : stderr, "messages %lld seconds %.3f rate %.0f\n", received, secs,
                 secs > 0 ? static_cast<double>(received - 1) / secs : 0.0);
    if (check_order) {
      std::fprintf(quiet ? stdout : stderr, "numbers %lld first %llu last %llu breaks %lld\n", order.numbers,
                   order.first, order.last, order.breaks);
    }
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  return code;
}
