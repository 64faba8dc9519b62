#pragma once
// The command-line layer every program uses. Options are described as plain records; the
// parser reads argv and hands back the values as texts (flags as booleans). Callers
// convert and check the texts themselves (see common/number.hpp).
//
// Outcome of a parse:
//   - a usage error (unknown option, missing value, conflicting options, an extra
//     positional argument): the error and the usage line on standard error, exit status 2;
//   - -h/--help: the help text on standard output, exit status 0;
//   - -V/--version: the version text (after the command name, when the command asks for it)
//     on standard output, exit status 0;
//   - otherwise the values.
// `parse_or_exit` prints and exits; `parse_command` returns the same outcome for tests.
// -h/--help and -V/--version are always present: don't define options named h, V, help or
// version. A usage error names the option; the usage line lists the positional arguments.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::cli {

struct OptionDef {
  std::string id;                       // the name the caller reads the value under
  char short_name = 0;                  // 'v' for -v; 0 for none
  std::string long_name;                // "verbose" for --verbose; empty for none
  bool flag = false;                    // true: takes no value, reads true when given
  bool positional = false;              // a positional argument; `id` is its placeholder
  std::optional<std::string> default_value;
  std::string help;
  bool hidden = false;                  // accepted, but not listed in help
  bool required = false;                // missing: a usage error
  std::vector<std::string> conflicts;   // ids of options that may not be given with this one
  std::string env;                      // environment variable read when the option is absent

  // Modifiers for building definitions in one expression.
  OptionDef& with_default(std::string text) { default_value = std::move(text); return *this; }
  OptionDef& hide() { hidden = true; return *this; }
  OptionDef& require() { required = true; return *this; }
  OptionDef& conflicts_with(std::string other) { conflicts.push_back(std::move(other)); return *this; }
  OptionDef& from_env(std::string name) { env = std::move(name); return *this; }
};

// A flag (no value): flag("verbose", 'v', "verbose", "Enable verbose output").
OptionDef flag(std::string id, char short_name, std::string long_name, std::string help);
// An option with a value: option("db", 'b', "db", "Url string ...").
OptionDef option(std::string id, char short_name, std::string long_name, std::string help);
// A positional argument, shown as [ID] (<ID> when required).
OptionDef positional(std::string id, std::string help);

struct CommandDef {
  std::string name;     // first word(s) of the help's first line
  std::string version;  // shown by --version and in the help's first line
  bool version_shows_name = false;  // --version shows "<name> <version>" instead of the version
  std::string author;   // shown in the help's first line; may be empty
  std::string about;    // second line of the help; may be empty
  std::vector<OptionDef> options;
};

// The values of one parse.
class Matches {
 public:
  // True when the flag was given.
  bool flag(std::string_view id) const;
  // The value given on the command line, else from the option's environment variable,
  // else its default; nullopt when none of these exists.
  std::optional<std::string> value(std::string_view id) const;
  // True when the option was given on the command line or through its environment variable.
  bool given(std::string_view id) const;

  // Filled by the parser.
  std::map<std::string, bool, std::less<>> flags;
  std::map<std::string, std::string, std::less<>> values;     // given or from the environment
  std::map<std::string, std::string, std::less<>> defaults;
};

struct Outcome {
  std::optional<Matches> matches;  // set when the program should go on
  int exit_code = 0;               // 0 (help, version) or 2 (usage error) when it should stop
  std::string out;                 // text for standard output
  std::string err;                 // text for standard error
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// Parses args (args[0] is the program name, used in the usage line).
Outcome parse_command(const CommandDef& command, const std::vector<std::string>& args,
                      const EnvLookup& env = process_env);

// Parses the process arguments; prints and exits for usage errors, help and version.
Matches parse_or_exit(const CommandDef& command, int argc, const char* const* argv);

// The help text of the command for this program name.
std::string help_text(const CommandDef& command, std::string_view program);
// "Usage: <program> [OPTIONS] [X]".
std::string usage_line(const CommandDef& command, std::string_view program);

}  // namespace common::cli
