#pragma once
// A scripted serial line for the box loop tests, on a virtual clock.
//
// The test queues what the box sends (bytes and I/O errors); a read that finds nothing queued
// is a time-out and moves the virtual clock on by the read time-out, as do the loop's pauses.
// A queued error stands for a later moment: what is queued before it is waiting on the line
// now (and is what a discard takes), what is queued after it comes later.
// Every command line written is handed to `answer`, whose text is queued as the box's reply,
// so a test plays the box by a function of the command. `events` records, in order, each
// command written ("> INFOGET;01"), each DTR change ("dtr high") and each pause ("pause 1000").

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/system/errc.hpp>

#include "norvoc/rr_box/rr_box_io.hpp"
#include "norvoc/rr_box/rr_box_loop.hpp"
#include "norvoc/rr_box/rr_box_port.hpp"

namespace norvoc::rr_box::testing {

inline boost::system::error_code gone_error() { return make_error_code(boost::system::errc::io_error); }
inline boost::system::error_code other_error() { return make_error_code(boost::system::errc::invalid_argument); }

struct FakeLine {
  using Input = std::variant<std::string, boost::system::error_code>;

  std::deque<Input> input;
  std::vector<std::string> events;
  std::vector<std::string> commands;
  std::function<std::string(const std::string& command)> answer;
  boost::system::error_code write_error;
  boost::system::error_code dtr_error;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::chrono::milliseconds read_timeout{100};
  std::int64_t utc_offset = 2 * 3600;
  std::uint64_t timeouts = 0;
  std::uint64_t reads = 0;
  // A loop that never ends would hang the test: after this many reads the token is cancelled.
  std::uint64_t read_limit = 2'000'000;
  common::CancellationToken* token = nullptr;
  std::string partial;  // command bytes written without their LF yet

  void send(std::string bytes) { input.emplace_back(std::move(bytes)); }
  void fail(boost::system::error_code ec) { input.emplace_back(ec); }

  std::uint64_t count_commands(const std::string& prefix) const {
    std::uint64_t n = 0;
    for (const auto& c : commands) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  BoxClock clock() {
    return BoxClock{
        TimeSource{[this] { return now; }, [this](std::chrono::system_clock::time_point) { return utc_offset; }},
        [this](std::chrono::milliseconds d, const common::CancellationToken& t) {
          events.push_back("pause " + std::to_string(d.count()));
          if (t.is_cancelled()) return false;
          now += d;
          return true;
        }};
  }
};

class FakeBoxPort final : public BoxPort {
 public:
  explicit FakeBoxPort(FakeLine& line) : line_(line) {}

  boost::system::error_code write(std::string_view bytes) override {
    if (line_.write_error) return line_.write_error;
    for (char c : bytes) {
      if (c != '\n') {
        line_.partial += c;
        continue;
      }
      const std::string command = std::exchange(line_.partial, std::string());
      line_.commands.push_back(command);
      line_.events.push_back("> " + command);
      if (line_.answer) {
        auto reply = line_.answer(command);
        if (!reply.empty()) line_.send(std::move(reply));
      }
    }
    return {};
  }

  ByteRead read_byte() override {
    if (++line_.reads > line_.read_limit && line_.token) line_.token->cancel();
    while (!line_.input.empty()) {
      auto& front = line_.input.front();
      if (auto* ec = std::get_if<boost::system::error_code>(&front)) {
        const auto error = *ec;
        line_.input.pop_front();
        return ByteRead{0, error};
      }
      auto& bytes = std::get<std::string>(front);
      if (bytes.empty()) {
        line_.input.pop_front();
        continue;
      }
      const auto byte = static_cast<std::uint8_t>(bytes.front());
      bytes.erase(0, 1);
      return ByteRead{byte, {}};
    }
    ++line_.timeouts;
    line_.now += line_.read_timeout;
    return ByteRead{0, make_error_code(boost::system::errc::timed_out)};
  }

  // What is waiting: the queued bytes up to the first queued error (a later moment).
  std::string discard_input() override {
    std::string out;
    while (!line_.input.empty() && std::holds_alternative<std::string>(line_.input.front())) {
      out += std::get<std::string>(line_.input.front());
      line_.input.pop_front();
    }
    return out;
  }

  boost::system::error_code set_read_timeout(std::chrono::milliseconds timeout) override {
    line_.read_timeout = timeout;
    line_.events.push_back("timeout " + std::to_string(timeout.count()));
    return {};
  }

  boost::system::error_code flush() override {
    line_.events.push_back("flush");
    return {};
  }

  boost::system::error_code set_dtr(bool high) override {
    line_.events.push_back(high ? "dtr high" : "dtr low");
    return line_.dtr_error;
  }

  bool gone(const boost::system::error_code& ec) const override { return ec == gone_error(); }

 private:
  FakeLine& line_;
};

// A BoxEnv whose opener hands out a port on `line` and records the name and baud rate.
inline BoxEnv fake_env(FakeLine& line) {
  BoxEnv env;
  env.open = [&line](const std::string& name, std::uint32_t baud) -> common::Result<std::unique_ptr<BoxPort>> {
    line.events.push_back("open " + name + " " + std::to_string(baud));
    return std::unique_ptr<BoxPort>(std::make_unique<FakeBoxPort>(line));
  };
  env.clock = line.clock();
  return env;
}

}  // namespace norvoc::rr_box::testing
