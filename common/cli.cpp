#include "common/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <CLI/CLI.hpp>

#include "common/platform.hpp"

namespace common::cli {

bool Matches::flag(std::string_view id) const {
  const auto it = flags.find(id);
  return it != flags.end() && it->second;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  if (const auto it = values.find(id); it != values.end()) return it->second;
  if (const auto it = defaults.find(id); it != defaults.end()) return it->second;
  return std::nullopt;
}

bool Matches::given(std::string_view id) const {
  if (const auto it = flags.find(id); it != flags.end()) return it->second;
  return values.find(id) != values.end();
}

OptionDef flag(std::string id, char short_name, std::string long_name, std::string help) {
  OptionDef o = option(std::move(id), short_name, std::move(long_name), std::move(help));
  o.flag = true;
  return o;
}

OptionDef option(std::string id, char short_name, std::string long_name, std::string help) {
  OptionDef o;
  o.id = std::move(id);
  o.short_name = short_name;
  o.long_name = std::move(long_name);
  o.help = std::move(help);
  return o;
}

OptionDef positional(std::string id, std::string help) {
  OptionDef o;
  o.id = std::move(id);
  o.positional = true;
  o.help = std::move(help);
  return o;
}

std::optional<std::string> process_env(const std::string& name) {
  return platform::environment_variable(name);
}

namespace {

// "-v, --verbose", "-y", "--db" for the parser.
std::string cli11_names(const OptionDef& o) {
  std::string names;
  if (o.short_name != 0) names += std::string("-") + o.short_name;
  if (!o.long_name.empty()) {
    if (!names.empty()) names += ",";
    names += "--" + o.long_name;
  }
  return names;
}

std::string help_names(const OptionDef& o) {
  if (o.positional) return o.required ? "<" + o.id + ">" : "[" + o.id + "]";
  std::string s;
  if (o.short_name != 0) s += std::string("-") + o.short_name;
  if (!o.long_name.empty()) {
    if (!s.empty()) s += ", ";
    s += "--" + o.long_name;
  }
  if (!o.flag) s += " <" + o.id + ">";
  return s;
}

std::string help_body(const OptionDef& o) {
  std::string s = o.help;
  auto add = [&s](const std::string& part) {
    if (!s.empty()) s += " ";
    s += part;
  };
  if (!o.env.empty()) add("[env: " + o.env + "]");  // never the variable's value
  if (o.default_value) add("[default: " + *o.default_value + "]");
  return s;
}

void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
}

}  // namespace

std::string usage_line(const CommandDef& command, std::string_view program) {
  std::string s = "Usage: " + std::string(program) + " [OPTIONS]";
  for (const auto& o : command.options) {
    if (o.positional) s += o.required ? " <" + o.id + ">" : " [" + o.id + "]";
  }
  return s;
}

std::string help_text(const CommandDef& command, std::string_view program) {
  std::string out;
  // First line: name, version and author, separated by blanks.
  std::string first = command.name;
  for (const auto* part : {&command.version, &command.author}) {
    if (part->empty()) continue;
    if (!first.empty()) first += " ";
    first += *part;
  }
  out += first + "\n";
  if (!command.about.empty()) out += command.about + "\n";
  out += "\n" + usage_line(command, program) + "\n\n";

  std::vector<std::pair<std::string, std::string>> positional;
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& o : command.options) {
    if (o.hidden) continue;
    (o.positional ? positional : options).emplace_back(help_names(o), help_body(o));
  }
  options.emplace_back("-h, --help", "Print help");
  options.emplace_back("-V, --version", "Print version");
  if (!positional.empty()) {
    out += "Arguments:\n";
    append_rows(out, positional);
    out += "\n";
  }
  out += "Options:\n";
  append_rows(out, options);
  return out;
}

Outcome parse_command(const CommandDef& command, const std::vector<std::string>& args,
                      const EnvLookup& env) {
  std::string program = args.empty() ? std::string() : args.front();
  if (const auto slash = program.find_last_of("/\\"); slash != std::string::npos) {
    program.erase(0, slash + 1);
  }
  if (program.empty()) program = "program";
  CLI::App app;
  app.set_help_flag("-h,--help");
  app.set_version_flag("-V,--version", command.version);
  app.allow_windows_style_options(false);

  // Storage for the parser, one slot per option.
  std::vector<std::int64_t> counts(command.options.size(), 0);
  std::vector<std::string> texts(command.options.size());
  std::vector<CLI::Option*> parsed(command.options.size(), nullptr);
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    const OptionDef& o = command.options[i];
    if (o.positional) {
      parsed[i] = app.add_option(o.id, texts[i]);
    } else if (o.flag) {
      parsed[i] = app.add_flag(cli11_names(o), counts[i]);
      parsed[i]->disable_flag_override();  // no --flag=value
    } else {
      parsed[i] = app.add_option(cli11_names(o), texts[i]);
    }
    if (o.required) parsed[i]->required();
  }
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    for (const auto& other : command.options[i].conflicts) {
      for (std::size_t j = 0; j < command.options.size(); ++j) {
        if (j != i && command.options[j].id == other) parsed[i]->excludes(parsed[j]);
      }
    }
  }

  Outcome outcome;
  try {
    // The parser takes the arguments after the program name, last one first.
    std::vector<std::string> rest;
    if (args.size() > 1) rest.assign(args.rbegin(), args.rend() - 1);
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    outcome.out = help_text(command, program);
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    outcome.out = (command.version_shows_name ? command.name + " " : std::string()) + e.what() + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      // The parser lists the extra arguments last one first; name them in the order given.
      const auto extras = app.remaining();
      message = extras.size() > 1 ? "The following arguments were not expected:"
                                  : "The following argument was not expected:";
      for (const auto& word : extras) message += " " + word;
    }
    outcome.exit_code = 2;
    outcome.err = "error: " + message + "\n\n" + usage_line(command, program) +
                  "\n\nFor more information, try '--help'.\n";
    return outcome;
  }

  Matches m;
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    const OptionDef& o = command.options[i];
    if (o.flag) {
      m.flags[o.id] = counts[i] > 0;
      continue;
    }
    if (parsed[i]->count() > 0) {
      m.values[o.id] = texts[i];
    } else if (!o.env.empty()) {
      if (auto v = env(o.env)) m.values[o.id] = *v;
    }
    if (o.default_value) m.defaults[o.id] = *o.default_value;
  }
  outcome.matches = std::move(m);
  return outcome;
}

Matches parse_or_exit(const CommandDef& command, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  Outcome o = parse_command(command, args);
  if (o.matches) return std::move(*o.matches);
  if (!o.out.empty()) {
    std::fputs(o.out.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!o.err.empty()) {
    std::fputs(o.err.c_str(), stderr);
    std::fflush(stderr);
  }
  std::exit(o.exit_code);
}

}  // namespace common::cli
