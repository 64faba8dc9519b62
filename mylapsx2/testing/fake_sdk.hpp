#pragma once
// A scriptable stand-in for the X2 SDK library, for tests. It exports functions with the
// library's names (fake_sdk_exports.cpp) and is built twice: linked into the tests (with
// fake_sdk_api() handing its table to the code under test) and as a shared library with the
// library's file name, loaded by the real program (script from a file, see fake_sdk_script.hpp).
//
// The script says what each allocation, verification and subscription returns and what each
// call of mdp_sdk_messagequeue_process plays: connect callbacks, connection states, batches of
// passings and passing triggers (laid out at the records' byte offsets, every other byte
// 0xFF). Every call is written to the call log. One fake per process; not thread-safe
// (the library's callers use it from one thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mylapsx2/sdk_api.hpp"

namespace mylapsx2::fake {

struct FakePassing {
  std::uint64_t time_us = 0;
  std::uint32_t number = 0;
  std::uint32_t loop_value = 0;
  std::uint32_t transponder_id = 0;
  std::uint32_t flags = 0;
  std::uint16_t strength = 0;
};

struct FakeTrigger {
  std::uint64_t time_us = 0;
  std::uint32_t number = 0;
  std::uint32_t loop_value = 0;
  std::uint32_t transponder_id = 0;
  std::uint8_t utc_offset = 0;
};

// What one pump call plays, in order.
struct FakeEvent {
  enum class Type { Connect, State, Passings, Triggers, Action, WaitFile };
  Type type = Type::State;
  std::uint32_t value = 0;          // Connect: the flag; State: the state
  int handle = 1;                   // Passings/Triggers: event-data handle (1 live, 2 history)
  std::uint32_t kind = 1;           // Passings/Triggers: delivery kind
  bool null_array = false;          // Passings/Triggers: hand a null records array
  std::vector<std::optional<FakePassing>> passings;  // nullopt: a null record pointer
  std::vector<std::optional<FakeTrigger>> triggers;
  std::function<void()> action;     // Action: runs inside the pump call
  std::string path;                 // WaitFile: block (up to 30 s) until this file exists
};

struct FakeScript {
  bool fail_sdk_alloc = false;
  bool fail_mta_alloc = false;
  int fail_eventdata_alloc = 0;  // 1-based number of the allocation that returns null; 0 none
  bool verify_ok = true;
  bool verify_info = true;       // hand the appliance description to the verify callback
  int fail_subscribe = 0;        // 1-based number of the subscription that returns false
  std::int64_t utc_now_us = 1'700'000'000'000'000;
  std::uint64_t mac = 0x0000'0011'2233'4455;
  std::uint32_t server_version = 0x04050607;
  std::string release = "2.1";
  std::string system_setup = "track";
  std::string timezone = "Europe/Amsterdam";
  std::uint8_t server_kind = 1;
  std::map<std::uint32_t, std::string> transponder_names;  // names the server knows
  std::map<std::uint64_t, std::vector<FakeEvent>> pumps;   // by 1-based pump call
  std::chrono::milliseconds idle_pump{0};  // sleep of a pump call that has nothing to play
};

// Starts over with this script: clears the call log, the handles and the pump count.
void reset(FakeScript script);
// Every call so far, one text each, e.g. "mta_eventdata_subscribe(ev1, 15, 4294967295, 0)".
std::vector<std::string> calls();
// Pump calls so far.
std::uint64_t pump_count();
// Where calls are also appended as lines (the shared-library form); empty: nowhere.
void set_call_log_file(std::string path);

// The table of the fake's functions.
sdk::Api api();

// Records laid out as the library hands them over, every byte not in a field 0xFF.
std::vector<std::uint8_t> passing_record_bytes(const FakePassing& p);
std::vector<std::uint8_t> trigger_record_bytes(const FakeTrigger& t);
std::vector<std::uint8_t> appliance_info_bytes(std::uint32_t version, const std::string& release,
                                               const std::string& system_setup,
                                               const std::string& timezone, std::uint8_t kind);
std::vector<std::uint8_t> transponder_record_bytes(const std::string& name);

// The fake's date and clock texts of a time in microseconds: "2023-11-14" and "9:05:03.123"
// (the hour without a leading zero, as some libraries write it).
std::string date_text(std::int64_t time_us);
std::string clock_text(std::int64_t time_us);

}  // namespace mylapsx2::fake
