// JSON requests of the Java program to P3 request frames.

#include <set>

#include <nlohmann/json.hpp>

#include "logs/log.hpp"
#include "p3/bridge.hpp"
#include "p3/responser.hpp"

namespace p3 {
namespace {

constexpr std::string_view kEncodeTarget = "p3";

// The request as read.
struct P3Msg {
  std::string msg;
  std::optional<std::vector<std::string>> empty_fields;
};

// Absent, null, or an array of strings.
bool read_empty_fields(const nlohmann::json& value, std::optional<std::vector<std::string>>& out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  std::vector<std::string> names;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    names.push_back(item.get<std::string>());
  }
  out = std::move(names);
  return true;
}

// {"msg": ..., "empty_fields": ...} with other members ignored, or [msg, empty_fields].
// A member named twice in the request object makes it unreadable (the parser itself would
// silently keep the last one).
std::optional<P3Msg> read_request(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of the text; none is valid JSON anywhere.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto track = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open_objects.emplace_back();
    if (event == E::object_end) open_objects.pop_back();
    if (event == E::key && !open_objects.empty()) {
      const bool added = open_objects.back().insert(parsed.get<std::string>()).second;
      if (!added && open_objects.size() == 1) duplicate = true;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), track);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;

  P3Msg request;
  if (value.is_object()) {
    const auto msg = value.find("msg");
    if (msg == value.end() || !msg->is_string()) return std::nullopt;
    request.msg = msg->get<std::string>();
    const auto fields = value.find("empty_fields");
    if (fields != value.end() && !read_empty_fields(*fields, request.empty_fields)) {
      return std::nullopt;
    }
    return request;
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string()) {
    request.msg = value[0].get<std::string>();
    if (!read_empty_fields(value[1], request.empty_fields)) return std::nullopt;
    return request;
  }
  return std::nullopt;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string encode_p3_msg(std::string_view json) {
  std::optional<P3Msg> request;
  try {
    request = read_request(json);
  } catch (const std::exception&) {  // out of memory on a huge request: unreadable as well
  }
  if (!request) return "Invalid JSON `" + std::string(json) + "`";

  const std::string name = ascii_upper(request->msg);
  if (name == "NETWORKSETTINGS") return hex_from_bytes(discovery_request_frame());
  if (name == "VERSION") return hex_from_bytes(version_request_frame(request->empty_fields));
  logs::warn(kEncodeTarget, "Invalid message type `{}`", request->msg);
  return {};
}

}  // namespace p3
