#pragma once
// The start-up telemetry record and the new-version notice.
//
// At start a program (unless --skip_telemetry_upload) posts one small JSON record to
// "<endpoint>/logs" on a detached thread of its own; when the answer names a version other
// than its own it logs "New version ... available". The upload never delays or stops the
// program: it has time-outs, a capped reply, and every failure ends it quietly (a debug
// record at most). The endpoint is the build setting NORVOC_TELEMETRY_ENDPOINT; empty
// switches telemetry off.
//
// The machine is identified by an id derived from the system's machine id with a one-way
// hash salted for this application (never the machine id itself).

#include <optional>
#include <string>
#include <string_view>

namespace common {

struct LogServerRequest {
  std::string machine_uuid;
  std::string version;
  std::string app;
  std::string os;
  std::string arch;
  std::string decoder_type;
  std::string db_type;
};

// The compact JSON object, members in the order of the record.
std::string log_server_request_json(const LogServerRequest& request);

// The string member "version" of a reply body; nullopt for anything else.
std::optional<std::string> log_server_response_version(std::string_view body);

// The application-specific machine id: a name-based UUID (SHA-1) of the raw id in this
// application's own namespace.
std::string app_machine_uuid(std::string_view raw_machine_id);
// app_machine_uuid of this machine's id, or "---" when it can't be read.
std::string machine_uuid();

// The endpoint this build posts to ("" when telemetry is off).
std::string telemetry_endpoint();

// One blocking exchange with "<endpoint>/logs"; logs the notice or the failure (target
// "logs") and returns. Never throws.
void upload_telemetry(const std::string& endpoint, const LogServerRequest& request);

// Logs the machine id, then starts the upload to the build's endpoint on a detached
// thread and returns at once. A version containing "dev" is not uploaded.
void start_telemetry(std::string version, std::string app, std::string decoder_type,
                     std::string db_type);
// The same with an explicit endpoint.
void start_telemetry_to(std::string endpoint, std::string version, std::string app,
                        std::string decoder_type, std::string db_type);

}  // namespace common
