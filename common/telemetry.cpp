/*
 * Posts a small JSON description of the running program to a log server and logs a notice when the
 * version in the reply differs from its own. start_telemetry_to gathers the request on the calling
 * thread, stops early for an empty endpoint or a development version, and otherwise passes it to a
 * detached thread. There upload_telemetry does the blocking transfer, so the caller doesn't wait
 * for the network. The machine's raw identifier is hashed into a UUID before it enters the
 * request, and failures end in a log record or in silence.
 */
#include "common/telemetry.hpp"

#include <mutex>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/panic.hpp"
#include "common/platform.hpp"
#include "common/product.hpp"
#include "logs/log.hpp"

namespace common {
namespace {

// The total limit covers connecting too, so a transfer lasts at most 15 seconds.
constexpr long kConnectTimeoutMs = 5000;
constexpr long kTotalTimeoutMs = 15000;
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
constexpr const char* kTelemetryTarget = "logs";

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Called both before the thread starts and in upload_telemetry, so a direct call of the latter
// works too; the once_flag makes the second call do nothing.
void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
  std::string body;
  bool too_large = false;
};

// libcurl calls this for each piece of the body and aborts the transfer when the returned count
// differs from what it delivered. The limit is tested before appending: with 60000 bytes held, a
// piece of 10000 would make 70000, above 65536, so it is refused whole.
std::size_t on_reply_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t n = size * count;
  if (reply->body.size() + n > kMaxReplyBytes) {
    reply->too_large = true;
    return 0;  // stops the transfer
  }
  reply->body.append(data, n);
  return n;
}

// Owns the handle and its header list. libcurl doesn't copy the list, so it has to live until the
// transfer is over; the destructor frees both on every way out, exceptions included.
struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

}  // namespace

std::string log_server_request_json(const LogServerRequest& r) {
  nlohmann::ordered_json j;
  j["machine_uuid"] = r.machine_uuid;
  j["version"] = r.version;
  j["app"] = r.app;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["decoder_type"] = r.decoder_type;
  j["db_type"] = r.db_type;
  // Compact output in the order of the assignments above. The replace handler turns invalid UTF-8
  // into U+FFFD where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Exceptions are off, so malformed JSON comes back as a discarded value. That, a non-object, and a
// missing or non-string "version" all give nullopt.
std::optional<std::string> log_server_response_version(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto it = j.find("version");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A name-based SHA-1 UUID: the same raw id gives the same result on each run, with nothing stored.
// Changing the namespace would give every machine a new identity.
std::string app_machine_uuid(std::string_view raw_machine_id) {
  // This application's namespace: ids made here match no other program's.
  static const boost::uuids::uuid ns =
      boost::uuids::string_generator()("aef0032b-0669-4b7a-966d-781fd7933922");
  boost::uuids::name_generator_sha1 gen(ns);
  return boost::uuids::to_string(gen(raw_machine_id.data(), raw_machine_id.size()));
}

std::string machine_uuid() {
  const auto raw = platform::raw_machine_id();
  // Stands in for the UUID when the system offers no identifier; the upload still takes place.
  if (!raw) return "---";
  return app_machine_uuid(*raw);
}

void upload_telemetry(const std::string& endpoint, const LogServerRequest& request) {
  try {
    global_curl_init();
    EasyHandle curl;
    if (curl.h == nullptr) {
      logs::debug(kTelemetryTarget, "Upload failed {}", "cannot create an HTTP client");
      return;
    }
    // Trailing slashes are dropped before the path is added, so an endpoint ending in "base//"
    // becomes "base/logs".
    std::string url = endpoint;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/logs";
    const std::string body = log_server_request_json(request);
    const std::string agent = "norvoc/" + request.version;
    Reply reply;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl.headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would affect the whole process from
    // this background thread.
    curl_easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    // A redirect isn't followed; its 3xx status then fails the range check below and ends the
    // upload quietly.
    curl_easy_setopt(curl.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, curl.headers);
    curl_easy_setopt(curl.h, CURLOPT_USERAGENT, agent.c_str());
    // Must come before COPYPOSTFIELDS, which uses this size to decide how many bytes to copy.
    curl_easy_setopt(curl.h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, on_reply_data);
    curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl.h, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode rc = curl_easy_perform(curl.h);
    // Tested before rc, because a transfer stopped by on_reply_data also gives an error code and
    // would be logged as a failed upload.
    if (reply.too_large) return;  // not a reply we can read
    if (rc != CURLE_OK) {
      // The buffer holds the more detailed text but may stay empty; the general text for the code
      // is used then.
      logs::debug(kTelemetryTarget, "Upload failed {}",
                  error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
      return;
    }
    long status = 0;
    curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return;
    const auto latest = log_server_response_version(reply.body);
    if (!latest) return;
    // Compared as text after trimming, so "7.5.0\n" from the server equals "7.5.0" and gives no
    // notice.
    if (trim(*latest) != trim(request.version)) {
      logs::info(kTelemetryTarget, "New version {} available, download from {}", *latest, kHomepage);
    }
  } catch (...) {
    // Telemetry must never disturb the program.
  }
}

void start_telemetry(std::string version, std::string app, std::string decoder_type,
                     std::string db_type) {
  start_telemetry_to(telemetry_endpoint(), std::move(version), std::move(app),
                     std::move(decoder_type), std::move(db_type));
}

void start_telemetry_to(std::string endpoint, std::string version, std::string app,
                        std::string decoder_type, std::string db_type) {
  if (endpoint.empty()) {
    logs::debug(kTelemetryTarget, "Upload skipped: this build has no telemetry endpoint");
    return;
  }
  LogServerRequest request{machine_uuid(), std::move(version), std::move(app),
                           platform::os_name(), platform::arch_name(),
                           std::move(decoder_type), std::move(db_type)};
  logs::debug(kTelemetryTarget, "Machine UUID: {}", request.machine_uuid);
  // Matches "dev" anywhere in the version, as in "7.5.0-dev". The UUID has been logged by then, so
  // it can be seen in such builds too.
  if (request.version.find("dev") != std::string::npos) {
    logs::debug(kTelemetryTarget, "Upload skipped for dev");
    return;
  }
  global_curl_init();  // not thread-safe in every libcurl build: do it here, before the thread
  // The lambda owns the endpoint and the request, since the detached thread may run on after this
  // function has returned. The empty name leaves the thread unnamed.
  const bool started = spawn_detached(
      "", [endpoint = std::move(endpoint), request = std::move(request)] {
        upload_telemetry(endpoint, request);
      });
  // A thread that can't be started costs only the upload; the caller goes on as usual.
  if (!started) logs::warn(kTelemetryTarget, "Telemetry upload not started: no thread available");
}

}  // namespace common
