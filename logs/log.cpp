/*
 * Filters log records by level and target, formats them and writes them to standard error. The
 * installed logger is one State behind an atomic pointer: init_logger and Capture build a new
 * State and publish it, and write loads the pointer once per record and works from that State.
 * Until something is published, records are dropped. Capture installs a State whose callback
 * stores the records in a shared list, and its destructor puts the previous State back.
 */
#include "logs/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace logs {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The installed logger. States are immutable once published and never freed, so a
// reader holding a pointer can use it while another thread installs a new one.
struct State {
  // Decides per level and target whether a record passes; fixed once the State is published.
  Filter filter;
  bool colour = false;
  bool to_stderr = true;
  std::function<void(const Record&)> collect;  // set by Capture
};

// Null means no logger. Readers load with acquire, which pairs with the release in publish, so
// they see a fully built State.
std::atomic<const State*> g_state{nullptr};
std::mutex g_write_mutex;

// A function-local static is built on first use, so publishing doesn't depend on the order in
// which globals are initialised.
std::mutex& keep_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::unique_ptr<State>>& kept_states() {
  static std::vector<std::unique_ptr<State>> v;
  return v;
}

// Returns the State that was installed before, or null. Ownership goes to the kept list first, so
// if that allocation fails the old logger stays in place.
const State* publish(std::unique_ptr<State> s) {
  std::lock_guard lock(keep_mutex());
  const State* raw = s.get();
  kept_states().push_back(std::move(s));
  return g_state.exchange(raw, std::memory_order_acq_rel);
}

bool stderr_terminal_shows_colour() {
#ifdef _WIN32
  // Only a console has a mode; a file, a pipe or the NUL device (which _isatty calls a
  // terminal) has none and gets no escape codes.
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // Consoles before Windows 10 refuse the flag: they would show the codes as text.
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  if (!isatty(fileno(stderr))) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as able to show colour; just "dumb" turns it off on a terminal.
  return term == nullptr || std::string_view(term) != "dumb";
#endif
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

}  // namespace

// The terminal is asked only when the style is neither "always" nor "never", so "auto", an empty
// style and unknown words all depend on it.
bool colour_choice(std::string_view style, const std::function<bool()>& terminal_shows_colour) {
  const std::string s = lower(trim(style));
  if (s == "always") return true;
  if (s == "never") return false;
  return terminal_shows_colour();
}

void write_stderr(std::string_view text) {
#ifdef _WIN32
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // A console gets UTF-16 through WriteConsoleW, which doesn't depend on its code page. Files and
  // pipes, and a console write that fails, fall through to the plain byte output below.
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) && !text.empty()) {
    const int size = static_cast<int>(text.size());
    // The first call only counts the UTF-16 units; the second fills the buffer of that size.
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (units > 0) {
      std::wstring wide(static_cast<std::size_t>(units), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
      (void)std::fflush(stderr);  // what the C runtime holds comes first
      DWORD written = 0;
      if (WriteConsoleW(handle, wide.data(), static_cast<DWORD>(units), &written, nullptr)) return;
    }
  }
#endif
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

bool stderr_colour(std::string_view style) { return colour_choice(style, stderr_terminal_shows_colour); }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string s = lower(trim(text));
  if (s == "error") return Level::Error;
  if (s == "warn" || s == "warning") return Level::Warn;
  if (s == "info") return Level::Info;
  if (s == "debug") return Level::Debug;
  if (s == "trace") return Level::Trace;
  return std::nullopt;
}

// Reads a comma-separated list. "warn,p3=debug,db=off" sets the default to Warn, lets p3 through
// up to Debug and silences db. Empty items, items without a module name and unknown level names
// after "=" are skipped without an error.
Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    std::string_view item = trim(spec.substr(0, comma));
    // Moves past the item before it is examined, so each continue below still makes progress.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (lower(item) == "off") {
        // No level at all means nothing passes by default; directives can still let their own
        // targets through.
        f.default_ = std::nullopt;
      } else if (auto level = parse_level(item)) {
        f.default_ = level;
      } else {
        // A bare module path lets everything of it through.
        f.set_directive(std::string(item), Level::Trace);
      }
      continue;
    }
    const std::string_view module = trim(item.substr(0, eq));
    const std::string_view value = trim(item.substr(eq + 1));
    if (module.empty()) continue;
    if (lower(value) == "off") {
      f.set_directive(std::string(module), std::nullopt);
    } else if (auto level = parse_level(value)) {
      f.set_directive(std::string(module), level);
    }
  }
  return f;
}

// Replaces the level of an existing prefix, so prefixes stay unique and the last setting wins.
void Filter::set_directive(std::string prefix, std::optional<Level> level) {
  for (auto& d : directives_) {
    if (d.prefix == prefix) {
      d.level = level;
      return;
    }
  }
  directives_.push_back({std::move(prefix), level});
}

// The longest matching prefix decides, whatever the order of the directives. With
// "p3=warn,p3::net=debug", a Debug record of p3::net::x passes and one of p3::y doesn't. Prefixes
// are compared as plain characters.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.prefix.size()) == d.prefix &&
        (best == nullptr || d.prefix.size() > best->prefix.size())) {
      best = &d;
    }
  }
  // A matching directive without a level blocks the target even when the default would let it
  // through.
  const std::optional<Level> limit = best ? best->level : default_;
  return limit.has_value() && level <= *limit;
}

// The most verbose level that the default or some directive allows, or nothing when all are off. A
// single target may still be limited further.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> m = default_;
  for (const auto& d : directives_) {
    if (d.level && (!m || *d.level > *m)) m = d.level;
  }
  return m;
}

// Builds one line in UTC, with escape codes only when colour is set. Without colour the codes are
// empty strings, so both forms share the same format calls.
std::string format_record(std::int64_t unix_seconds, Level level, std::string_view target,
                          std::string_view message, bool colour) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  std::string line;
  line.reserve(48 + target.size() + message.size());
  const std::string_view dim = colour ? "\x1b[2m" : "";
  const std::string_view reset = colour ? "\x1b[0m" : "";
  // tm counts years from 1900 and months from 0, hence the additions.
  fmt::format_to(std::back_inserter(line), "{}[{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", dim, reset,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (colour) line += level_colour(level);
  // Padded to five characters, the length of ERROR, so that targets line up.
  fmt::format_to(std::back_inserter(line), "{:<5}", level_name(level));
  line += reset;
  fmt::format_to(std::back_inserter(line), " {}{}]{} ", target, dim, reset);
  // Continuation lines are indented so a multi-line message stays one visible record.
  std::size_t start = 0;
  while (true) {
    const auto nl = message.find('\n', start);
    if (nl == std::string_view::npos) {
      line.append(message.substr(start));
      break;
    }
    // The newline is kept and the indent follows it: "a\nb" ends up as "a\n    b\n".
    line.append(message.substr(start, nl + 1 - start));
    line.append("    ");
    start = nl + 1;
  }
  line += '\n';
  return line;
}

// Later settings win: the two library directives replace entries for the same prefix in the spec,
// and the default set at the end replaces a bare level from it. Entries for other modules, or for
// longer prefixes of these two, stay in force. verbose takes precedence over quite.
Filter build_filter(std::string_view env_spec, bool verbose, bool quite) {
  Filter f = Filter::parse(env_spec);
  // The PostgreSQL and HTTPS client libraries are chatty; keep them to warnings and info.
  f.set_directive("tokio_postgres", Level::Warn);
  f.set_directive("curl", Level::Info);
  f.set_default(verbose ? Level::Debug : (quite ? Level::Warn : Level::Info));
  return f;
}

void init_logger(bool verbose, bool quite) {
  const char* spec = std::getenv(kFilterEnv);
  const char* style = std::getenv(kStyleEnv);
  auto state = std::make_unique<State>();
  state->filter = build_filter(spec ? spec : "", verbose, quite);
  state->colour = stderr_colour(style ? style : "auto");
  publish(std::move(state));
  // Comes after publish, because the record has to pass through the new logger.
  if (verbose) debug("common::logger", "Verbose output enabled");
}

bool enabled(Level level, std::string_view target) {
  const State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Loaded once, so that filter, callback and colour come from the same State even if another
  // thread installs a new one meanwhile.
  const State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr || !s->filter.enabled(level, target)) return;
  // Runs before the stderr check, so a Capture that prints nothing still collects, and outside the
  // write mutex.
  if (s->collect) s->collect(Record{level, std::string(target), std::string(message)});
  if (!s->to_stderr) return;
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string line = format_record(secs, level, target, message, s->colour);
  // Taken after formatting, so threads wait for each other only during output and their lines
  // don't mix.
  std::lock_guard lock(g_write_mutex);
  // A failed write to standard error loses the record; there is nowhere else to report it.
  write_stderr(line);
}

// ---- Capture --------------------------------------------------------------------------

namespace {
struct CaptureStore {
  std::mutex mutex;
  std::vector<Record> records;
  const State* previous = nullptr;
};
// Static, because the callback sits in a State that is never freed and may still run in another
// thread after its Capture is gone.
CaptureStore& capture_store() {
  static CaptureStore store;
  return store;
}
}  // namespace

Capture::Capture(std::string_view filter_spec, bool also_stderr) {
  auto& store = capture_store();
  {
    std::lock_guard lock(store.mutex);
    // Emptied before the new State is published, so records arriving right after that aren't lost.
    store.records.clear();
  }
  auto state = std::make_unique<State>();
  state->filter = Filter::parse(filter_spec);
  state->to_stderr = also_stderr;
  state->collect = [](const Record& r) {
    auto& st = capture_store();
    std::lock_guard lock(st.mutex);
    st.records.push_back(r);
  };
  store.previous = publish(std::move(state));
}

Capture::~Capture() {
  auto& store = capture_store();
  // The earlier State is still in the kept list, so the pointer is valid; null brings back the
  // condition without a logger.
  g_state.store(store.previous, std::memory_order_release);
}

// Returns a copy made under the lock, so callers can go through it while other threads keep
// logging.
std::vector<Record> Capture::records() const {
  auto& store = capture_store();
  std::lock_guard lock(store.mutex);
  return store.records;
}

// The text is matched anywhere in the message, the target exactly. An empty text matches each
// message and an empty target each target.
std::vector<Record> Capture::find(std::string_view text, std::string_view target) const {
  std::vector<Record> out;
  for (auto& r : records()) {
    if (r.message.find(text) != std::string::npos && (target.empty() || r.target == target)) {
      out.push_back(r);
    }
  }
  return out;
}

// Drops the records so far; the capture stays installed and goes on collecting.
void Capture::clear() {
  auto& store = capture_store();
  std::lock_guard lock(store.mutex);
  store.records.clear();
}

}  // namespace logs
