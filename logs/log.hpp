#pragma once
// The process logger: one leveled logger writing record lines to standard error.
//
// Every record has a target (a module path such as "norvoc::params") and a message.
// Records logged before init_logger() are dropped. All functions are thread-safe;
// each record is written with one write call so lines of different threads never mix.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace logs {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "off" is not a level

// A default level plus module-path prefix directives; the longest matching prefix wins.
class Filter {
 public:
  struct Directive {
    std::string prefix;
    std::optional<Level> level;  // nullopt: "off"
  };

  // Parses "warn,norvoc::params=debug,hyper=off". Unknown items are ignored.
  static Filter parse(std::string_view spec);

  void set_default(std::optional<Level> level) { default_ = level; }
  // Adds or replaces the directive for exactly this prefix.
  void set_directive(std::string prefix, std::optional<Level> level);
  bool enabled(Level level, std::string_view target) const;
  // The most detailed level any directive or the default lets through.
  std::optional<Level> max_level() const;

  const std::vector<Directive>& directives() const { return directives_; }
  std::optional<Level> default_level() const { return default_; }

 private:
  std::optional<Level> default_ = Level::Error;
  std::vector<Directive> directives_;
};

// One formatted record line, without colour: "[2024-05-01T12:34:56Z INFO  target] msg\n".
// Further lines of the message are indented by four spaces.
std::string format_record(std::int64_t unix_seconds, Level level, std::string_view target,
                          std::string_view message, bool colour = false);

// Environment variables read by init_logger.
inline constexpr const char* kFilterEnv = "NORVOC_LOG";        // filter directives
inline constexpr const char* kStyleEnv = "NORVOC_LOG_STYLE";   // auto | always | never

// Writes UTF-8 text to standard error in one piece and flushes it (a failed write is lost).
// On Windows a console gets it through the console's wide call, so names in any script show
// as they are whatever the console's code page; a file or pipe gets the UTF-8 bytes.
void write_stderr(std::string_view text);

// Whether records on standard error are coloured for a style text ("auto", "always", "never";
// anything else counts as auto). Auto colours when standard error is a terminal that shows
// colours: elsewhere one other than TERM=dumb, on Windows a console whose escape-sequence
// processing is on, which is turned on here where the console supports it (no colour where
// it can't be, as in the classic console of older Windows, nor into a file or pipe).
bool stderr_colour(std::string_view style);
// The rule alone; `terminal_shows_colour` is asked only for auto.
bool colour_choice(std::string_view style, const std::function<bool()>& terminal_shows_colour);

// Builds the filter from the environment text and the two flags: the environment's
// directives first, the HTTPS client limited to info, then the level of the flags.
Filter build_filter(std::string_view env_spec, bool verbose, bool quite);

// Installs the process logger. Called once per process, right after the command line is read.
void init_logger(bool verbose, bool quite);

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);
// Writes one record if it passes the filter.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}

// ---- For tests -----------------------------------------------------------------------

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While alive, installs a logger with the given filter (default: everything down to debug)
// whose records are collected here instead of (or besides) standard error.
// Restores the previous logger state on destruction. Not for use in programs.
class Capture {
 public:
  explicit Capture(std::string_view filter_spec = "debug", bool also_stderr = false);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains the text (and whose target equals `target` when given).
  std::vector<Record> find(std::string_view text, std::string_view target = {}) const;
  bool contains(std::string_view text, std::string_view target = {}) const {
    return !find(text, target).empty();
  }
  void clear();
};

}  // namespace logs
