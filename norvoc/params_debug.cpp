/*
 * Renders Params and its two nested port structs as one-line debug text of the form Name { field:
 * value, ... }. The Params version appends its fields in a fixed order and sends the optional ones
 * through one helper, which also reaches the texts of the nested structs.
 */
#include <cstdio>
#include <string>

#include "common/url_mask.hpp"
#include "logs/debug_text.hpp"
#include "norvoc/params_parse.hpp"

namespace norvoc {
namespace {

std::string quoted(const std::string& s) { return logs::quoted_debug(s); }

// Calls show only when there is a value, so show never has to handle an empty optional.
template <class T, class F>
std::string optional_text(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string debug_text(const NorvoWebSocket& ws) {
  return "NorvoWebSocket { port: " + std::to_string(ws.port) + " }";
}

std::string debug_text(const UdpBroadcast& udp) {
  return "UdpBroadcast { port: " + std::to_string(udp.port) + " }";
}

std::string debug_text(const Params& p) {
  std::string s = "Params { ";
  // The label is made a std::string first because boolean gives a const char*, and two C strings
  // cannot be joined with +.
  s += std::string("autoconnect: ") + boolean(p.autoconnect);
  // Masking comes before quoting; showing the URL directly would write the database password into
  // the text.
  s += ", db_url: " + optional_text(p.db_url, [](const std::string& url) {
         return quoted(common::mask_url_password(url));
       });
  // The lambda is needed because debug_text is overloaded: its bare name could not be deduced as
  // F.
  s += ", websocket: " + optional_text(p.websocket, [](const NorvoWebSocket& w) { return debug_text(w); });
  s += ", udp_broadcast: " +
       optional_text(p.udp_broadcast, [](const UdpBroadcast& u) { return debug_text(u); });
  s += ", interface_name: " + quoted(p.interface_name);
  s += ", decoder_port: " + std::to_string(p.decoder_port);
  s += ", timeout_ms: " + std::to_string(p.timeout_ms);
  s += std::string(", query_db_on_startup: ") + boolean(p.query_db_on_startup);
  s += std::string(", request_passings: ") + boolean(p.request_passings);
  s += std::string(", time_sync_utc: ") + boolean(p.time_sync_utc);
  s += std::string(", time_sync: ") + boolean(p.time_sync);
  s += ", db_connection_pool_size_max: " + std::to_string(p.db_connection_pool_size_max);
  s += ", db_connection_timeout_ms: " + std::to_string(p.db_connection_timeout_ms);
  s += std::string(", prochip_use_v1: ") + boolean(p.prochip_use_v1);
  s += std::string(", reset_before_use: ") + boolean(p.reset_before_use);
  s += ", rr_file: " + optional_text(p.rr_file, [](const std::string& f) { return quoted(f); });
  s += " }";
  return s;
}

}  // namespace norvoc
