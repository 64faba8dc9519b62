#include "sim/cli.hpp"

#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "logs/log.hpp"
#include "sim/version.hpp"

namespace sim {
namespace {

constexpr const char* kName = "Norvo Simulator (https://norvoc.org)";
constexpr const char* kAuthor = "Author: support@norvoc.org";
constexpr const char* kAbout = "Simulates race timing devices";

// "{name} {version} {author}\n{about}\n\n{usage-heading} {usage}\n\n{all-args}\n".
class SimFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    return fmt::format("{} {} {}\n{}\n\n", kName, version_text(), kAuthor, app->get_description());
  }
};

void add_value(CLI::App& app, const std::string& names, std::string& target, const std::string& help) {
  app.add_option(names, target, help)->capture_default_str()->expected(1)->allow_extra_args(false);
}
void add_value(CLI::App& app, const std::string& names, std::optional<std::string>& target,
               const std::string& help) {
  app.add_option(names, target, help)->expected(1)->allow_extra_args(false);
}

}  // namespace

ParsedArgs parse_sim_args(int argc, const char* const* argv) {
  SimArgs a;
  CLI::App app(kAbout, kName);
  app.formatter(std::make_shared<SimFormatter>());
  app.set_version_flag("-V,--version", std::string(kName) + " " + version_text());
  app.add_option("DECODER_TYPE", a.decoder_type, "Decoder type; AMB or RR or RRUsbBox or Vostok")
      ->capture_default_str();
  add_value(app, "-n,--passing-numbers", a.passing_numbers, "Passing numbers to generate `from-to`");
  add_value(app, "-d,--passing-delay", a.passing_delay, "Passing delay in milliseconds `from-to`");
  add_value(app, "--decoder-id", a.decoder_id, "Decoder ID send in every message");
  auto* verbose = app.add_flag("-v,--verbose", a.verbose, "Enable verbose output");
  auto* quite = app.add_flag("-q,--quite", a.quite, "enable quite mode, reports errors and warning only");
  verbose->excludes(quite);
  quite->excludes(verbose);
  add_value(app, "-t,--transponder", a.transponder,
            "transponder number to use in passings messages, multiple values separated by ',', "
            "example: 12345,23456,4554444");
  add_value(app, "-c,--tran_code", a.tran_code,
            "trans code string to use in passings messages, multiple values separated by ',', "
            "example: x-1,d-345,aa-199");
  app.add_flag("-u,--utc", a.utc, "use UTC time instead of default RTC");
  add_value(app, "--hits", a.hits, "hits to use in passing messages");
  add_value(app, "-s,--strength", a.strength, "strength to use in passing messages");
  add_value(app, "-x,--startup_delay_secs", a.startup_delay_secs,
            "messages passing startup delay in secs");
  add_value(app, "-y,--shutdown_delay_secs", a.shutdown_delay_secs,
            "messages passing shutdown delay in secs");
  add_value(app, "-m,--my_ip", a.my_ip,
            "IP address to reply on auto-discovery message. Example: 192.168.1.10");
  add_value(app, "-p,--serial_port", a.serial_port,
            "Serial port to access, example COM4 or /dev/ttyGS0");
  app.add_flag("--skip_telemetry_upload", a.skip_telemetry_upload,
               "skips NORVOC runtime telemetry upload to cloud");

  // "--name=" gives the option an empty value (the parser would report it missing).
  std::vector<std::string> words;
  for (int i = argc - 1; i >= 1; --i) {
    std::string w = argv[i];
    if (w.size() > 3 && w.rfind("--", 0) == 0 && w.back() == '=' && w.find('=') == w.size() - 1) {
      words.emplace_back();
      w.pop_back();
    }
    words.push_back(std::move(w));
  }
  ParsedArgs out;
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return out;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n" << std::flush;
    return out;
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n" << app.help("", CLI::AppFormatMode::Normal)
              << std::flush;
    out.exit_code = 2;
    return out;
  }
  out.args = std::move(a);
  return out;
}

ParamsOutcome sim_params(int argc, char** argv) {
  auto parsed = parse_sim_args(argc, argv);
  if (!parsed.args) {
    ParamsOutcome o;
    o.exit_code = parsed.exit_code;
    return o;
  }
  logs::init_logger(parsed.args->verbose, parsed.args->quite);
  return check_sim_args(*parsed.args, [](std::string_view decoder_type) {
    start_sim_telemetry(decoder_type);
  });
}

std::string error_line(const std::string& text) {
  std::string out = "Error: \"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"\n";
  return out;
}

}  // namespace sim
