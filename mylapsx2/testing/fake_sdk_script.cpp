/*
 * Turns the line-based script text into a FakeScript in one pass, starting from the struct's
 * defaults and overwriting what the lines name. The first word of a line picks the setting and the
 * values after it come from the same stream, so the order of the reads is the order of the fields
 * in the text. Pump lines add events to the list of their pump number. An unknown first word,
 * failure or pump item throws with the line in the message.
 */
#include "mylapsx2/testing/fake_sdk_script.hpp"

#include <sstream>
#include <stdexcept>

namespace mylapsx2::fake {
namespace {

// Goes through long long so that a one-byte field such as utc_offset is read as a number;
// streaming the text 8 straight into a std::uint8_t would store the character code 56.
template <class T>
T number(std::istringstream& in, const std::string& line, int base = 10) {
  std::string word;
  if (!(in >> word)) throw std::invalid_argument("fake SDK script: missing value in: " + line);
  return static_cast<T>(std::stoll(word, nullptr, base));
}

}  // namespace

FakeScript parse_script(const std::string& text) {
  FakeScript s;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The cut comes before the split into words, so a name can't hold a "#", and a line with
    // nothing but a comment is then skipped like a blank one.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) continue;
    if (word == "fail") {
      std::string what;
      in >> what;
      if (what == "sdk_alloc") s.fail_sdk_alloc = true;
      else if (what == "mta_alloc") s.fail_mta_alloc = true;
      else if (what == "verify") s.verify_ok = false;
      else if (what == "eventdata_alloc") s.fail_eventdata_alloc = number<int>(in, line);
      else if (what == "subscribe") s.fail_subscribe = number<int>(in, line);
      else throw std::invalid_argument("fake SDK script: unknown failure in: " + line);
    } else if (word == "utc") {
      s.utc_now_us = number<std::int64_t>(in, line);
    } else if (word == "mac") {
      s.mac = number<std::uint64_t>(in, line, 16);
    } else if (word == "idle_ms") {
      s.idle_pump = std::chrono::milliseconds(number<int>(in, line));
    } else if (word == "name") {
      const auto id = number<std::uint32_t>(in, line);
      std::string name;
      in >> name;
      s.transponder_names[id] = name;
    } else if (word == "pump") {
      const auto pump = number<std::uint64_t>(in, line);
      std::string what;
      in >> what;
      // The list is created on first use, and later lines of the same pump number append to it in
      // file order, even with lines of other pumps between them.
      auto& events = s.pumps[pump];
      if (what == "connect" || what == "state") {
        FakeEvent e;
        e.type = what == "connect" ? FakeEvent::Type::Connect : FakeEvent::Type::State;
        e.value = number<std::uint32_t>(in, line);
        events.push_back(e);
      } else if (what == "wait_file") {
        FakeEvent e;
        e.type = FakeEvent::Type::WaitFile;
        in >> e.path;
        events.push_back(e);
      } else if (what == "passing" || what == "trigger") {
        const bool passing = what == "passing";
        const int handle = number<int>(in, line);
        const auto kind = number<std::uint32_t>(in, line);
        const auto type = passing ? FakeEvent::Type::Passings : FakeEvent::Type::Triggers;
        // A record joins the last event of its pump call if type, handle and kind all agree. Two
        // passing lines of pump 3 with handle 1 and kind 1 give one event with two records; a
        // state line of pump 3 between them gives two events.
        if (events.empty() || events.back().type != type || events.back().handle != handle ||
            events.back().kind != kind) {
          FakeEvent e;
          e.type = type;
          e.handle = handle;
          e.kind = kind;
          events.push_back(e);
        }
        if (passing) {
          FakePassing p;
          p.number = number<std::uint32_t>(in, line);
          p.transponder_id = number<std::uint32_t>(in, line);
          p.loop_value = number<std::uint32_t>(in, line);
          p.time_us = number<std::uint64_t>(in, line);
          p.flags = number<std::uint32_t>(in, line);
          p.strength = number<std::uint16_t>(in, line);
          events.back().passings.emplace_back(p);
        } else {
          FakeTrigger t;
          t.number = number<std::uint32_t>(in, line);
          t.transponder_id = number<std::uint32_t>(in, line);
          t.loop_value = number<std::uint32_t>(in, line);
          t.time_us = number<std::uint64_t>(in, line);
          t.utc_offset = number<std::uint8_t>(in, line);
          events.back().triggers.emplace_back(t);
        }
      } else {
        throw std::invalid_argument("fake SDK script: unknown pump item in: " + line);
      }
    } else {
      throw std::invalid_argument("fake SDK script: unknown line: " + line);
    }
  }
  return s;
}

}  // namespace mylapsx2::fake
