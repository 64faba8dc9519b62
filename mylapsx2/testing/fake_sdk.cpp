/*
 * Plays the SDK library from a script: the exported functions carry the library's names, log their
 * calls as text and answer from one process-wide Fake. Callbacks registered through the notify
 * functions are stored on the handle's Object. Each call of mdp_sdk_messagequeue_process counts as
 * one pump and plays the events scripted for that number, on the calling thread. Tests in the same
 * process call reset with a script and take the table from api(). Built as a shared library, it
 * reads the script from a file named in the environment at the first mdp_sdk_alloc.
 */
#include "mylapsx2/testing/fake_sdk.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mylapsx2/testing/fake_sdk_script.hpp"

#ifdef _WIN32
// extern "C" keeps the names unmangled, so a lookup by plain name, as in load_sdk, finds them.
#define NORVOC_FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define NORVOC_FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace mylapsx2::fake {
namespace {

// What every handle really points at. One type serves all handle kinds; the callback slots that
// don't apply to a kind stay null.
struct Object {
  std::string name;
  void* context = nullptr;
  sdk::VerifyCallback verify = nullptr;
  sdk::ConnectionStateCallback state = nullptr;
  sdk::ConnectCallback connect = nullptr;
  sdk::RecordsCallback passing = nullptr;
  sdk::RecordsCallback trigger = nullptr;
};

struct Fake {
  FakeScript script;
  std::vector<std::string> calls;
  std::string call_log_file;
  std::deque<Object> objects;  // stable addresses
  Object* sdk = nullptr;
  Object* mta = nullptr;
  // Successful allocations only, in order; a scripted event picks one by its position, counted
  // from 1.
  std::vector<Object*> eventdata;
  Object appliance{"appliance"};
  // Ready-made record bytes by transponder id. mta_transponder_find hands out pointers into them,
  // so they must not change between resets.
  std::map<std::uint32_t, std::vector<std::uint8_t>> transponders;
  std::vector<std::uint8_t> info;
  // Counts attempts, failed ones included, unlike eventdata.size().
  int eventdata_allocs = 0;
  int subscriptions = 0;
  std::uint64_t pumps = 0;
  bool script_loaded = false;
};

// The object's address never changes: reset assigns new contents to it, so a Fake& taken before a
// reset still refers to the current state.
Fake& the_fake() {
  static Fake f;
  return f;
}

// Does its work once. After a reset by a test the flag is already set, so the environment can't
// replace the test's script.
void load_script_from_environment() {
  Fake& f = the_fake();
  if (f.script_loaded) return;
  f.script_loaded = true;
#ifdef NORVOC_FAKE_SDK_SHARED
  if (const char* path = std::getenv("NORVOC_X2_FAKE_SCRIPT")) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    reset(parse_script(text));
    the_fake().script_loaded = true;
  }
  if (const char* path = std::getenv("NORVOC_X2_FAKE_CALLS")) set_call_log_file(path);
#endif
}

// Opens and closes the file for each line, so another process can follow the calls while this one
// runs. The file is written first because the text is moved into the list afterwards.
void log_call(std::string text) {
  Fake& f = the_fake();
  if (!f.call_log_file.empty()) {
    std::ofstream out(f.call_log_file, std::ios::app);
    out << text << "\n";
  }
  f.calls.push_back(std::move(text));
}

// Undoes the cast made when the handle was given out. Valid only for handles of this fake; null
// stays null.
Object* object(const void* handle) { return static_cast<Object*>(const_cast<void*>(handle)); }
std::string name_of(const void* handle) {
  return handle != nullptr ? object(handle)->name : std::string("null");
}

// The returned pointer serves as the handle. Adding to the end of a deque doesn't move its
// elements, so earlier handles stay valid until reset.
Object* make_object(std::string name, void* context) {
  auto& o = the_fake().objects.emplace_back();
  o.name = std::move(name);
  o.context = context;
  return &o;
}

// Copies the value in the machine's byte order and with the width of T, so the type of the
// script's field decides how many bytes are written. memcpy also allows unaligned offsets. The
// caller must make sure that the value fits.
template <class T>
void put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Clears the field, then copies at most width bytes. A text as long as the field leaves no
// terminating NUL: 16 characters fill a 16-byte field completely.
void put_text(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width,
              const std::string& text) {
  std::memset(bytes.data() + offset, 0, width);
  std::memcpy(bytes.data() + offset, text.data(), std::min(width, text.size()));
}

// Cuts the text to size - 1 characters and terminates it: "1970-01-01" with size 5 gives "1970".
// Without a buffer or room it returns null.
const char* write_text(char* buffer, sdk::BufferSize size, const std::string& text) {
  if (buffer == nullptr || size == 0) return nullptr;
  std::snprintf(buffer, size, "%s", text.c_str());
  return buffer;
}

// Builds the records of one batch and delivers them to the callback of the chosen handle. A wrong
// handle number or an unregistered callback leaves a line in the call log instead of stopping the
// run.
void play_records(const FakeEvent& e) {
  Fake& f = the_fake();
  if (e.handle < 1 || static_cast<std::size_t>(e.handle) > f.eventdata.size()) {
    log_call("no event-data handle " + std::to_string(e.handle));
    return;
  }
  // Handle 1 is eventdata[0], logged as "ev1".
  Object* handle = f.eventdata[static_cast<std::size_t>(e.handle) - 1];
  const bool passings = e.type == FakeEvent::Type::Passings;
  const sdk::RecordsCallback callback = passings ? handle->passing : handle->trigger;
  if (callback == nullptr) {
    log_call(std::string("no ") + (passings ? "passing" : "trigger") + " callback on " + handle->name);
    return;
  }
  // Owns the bytes only until this function returns, so a callback must copy what it wants to
  // keep.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<const void*> pointers;
  const std::size_t n = passings ? e.passings.size() : e.triggers.size();
  storage.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An empty entry becomes a null pointer but still counts. Three entries with the middle one
    // empty give a count of 3, two stored records and a null at index 1.
    const bool present = passings ? e.passings[i].has_value() : e.triggers[i].has_value();
    if (!present) {
      pointers.push_back(nullptr);
      continue;
    }
    storage.push_back(passings ? passing_record_bytes(*e.passings[i]) : trigger_record_bytes(*e.triggers[i]));
    pointers.push_back(storage.back().data());
  }
  // With null_array the callback gets a null array together with the unchanged count.
  callback(reinterpret_cast<sdk::EventDataHandle>(handle), e.kind,
           e.null_array ? nullptr : pointers.data(), static_cast<sdk::Count>(n), handle->context);
}

// Connect and State go to the most recently allocated mta handle and are skipped silently when no
// callback is registered there.
void play(const FakeEvent& e) {
  Fake& f = the_fake();
  switch (e.type) {
    case FakeEvent::Type::Connect:
      if (f.mta != nullptr && f.mta->connect != nullptr) {
        f.mta->connect(reinterpret_cast<sdk::MtaHandle>(f.mta), static_cast<sdk::Bool>(e.value),
                       f.mta->context);
      }
      break;
    case FakeEvent::Type::State:
      if (f.mta != nullptr && f.mta->state != nullptr) f.mta->state(nullptr, e.value, f.mta->context);
      break;
    case FakeEvent::Type::Passings:
    case FakeEvent::Type::Triggers:
      play_records(e);
      break;
    case FakeEvent::Type::Action:
      if (e.action) e.action();
      break;
    // Holds up the pump, and with it the caller's thread, until the file exists. After 30 seconds
    // it goes on with the next event, without an error.
    case FakeEvent::Type::WaitFile: {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!std::filesystem::exists(e.path) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      break;
    }
  }
}

}  // namespace

// Starts afresh with a new script; only the log file's path survives. Handles given out before are
// invalid afterwards, and pump numbers start again at 1.
void reset(FakeScript script) {
  Fake& f = the_fake();
  const std::string log_file = f.call_log_file;
  f = Fake();
  f.call_log_file = log_file;
  f.script_loaded = true;
  // The records and the appliance description are built while script is still whole; it is moved
  // into the fake last.
  for (const auto& [id, name] : script.transponder_names) f.transponders[id] = transponder_record_bytes(name);
  f.info = appliance_info_bytes(script.server_version, script.release, script.system_setup,
                                script.timezone, script.server_kind);
  f.script = std::move(script);
}

std::vector<std::string> calls() { return the_fake().calls; }
std::uint64_t pump_count() { return the_fake().pumps; }
void set_call_log_file(std::string path) { the_fake().call_log_file = std::move(path); }

// Lays out a passing at the byte offsets the reader must use. Bytes outside the fields stay 0xFF,
// so a read at a wrong offset tends to give an odd value rather than a harmless zero.
std::vector<std::uint8_t> passing_record_bytes(const FakePassing& p) {
  std::vector<std::uint8_t> b(56, 0xFF);
  put(b, 0, p.time_us);
  put(b, 16, p.number);
  put(b, 24, p.loop_value);
  put(b, 32, p.transponder_id);
  put(b, 40, p.flags);
  put(b, 48, p.strength);
  return b;
}

// Not the passing layout: the transponder id is at 28 instead of 32, and the UTC offset has just
// the last two bytes, 38 and 39.
std::vector<std::uint8_t> trigger_record_bytes(const FakeTrigger& t) {
  std::vector<std::uint8_t> b(40, 0xFF);
  put(b, 0, t.time_us);
  put(b, 16, t.number);
  put(b, 24, t.loop_value);
  put(b, 28, t.transponder_id);
  put(b, 38, t.utc_offset);
  return b;
}

// The text fields and the kind follow each other without gaps: 122 + 32 = 154, 154 + 64 = 218, 218
// + 64 = 282. A wider field would overwrite its neighbour.
std::vector<std::uint8_t> appliance_info_bytes(std::uint32_t version, const std::string& release,
                                               const std::string& system_setup,
                                               const std::string& timezone, std::uint8_t kind) {
  std::vector<std::uint8_t> b(288, 0xFF);
  put(b, 16, version);
  put_text(b, 122, 32, release);
  put_text(b, 154, 64, system_setup);
  put_text(b, 218, 64, timezone);
  put(b, 282, kind);
  return b;
}

// The name takes the last 16 bytes of the record, 24 to 39.
std::vector<std::uint8_t> transponder_record_bytes(const std::string& name) {
  std::vector<std::uint8_t> b(40, 0xFF);
  put_text(b, 24, 16, name);
  return b;
}

// The UTC date of a time in microseconds since 1970. floor rounds towards the past, so -1 gives
// 1969-12-31, not 1970-01-01.
std::string date_text(std::int64_t time_us) {
  using namespace std::chrono;
  const auto tp = sys_time<microseconds>(microseconds(time_us));
  const year_month_day ymd{floor<days>(tp)};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

// The UTC time of day, with unpadded hours and milliseconds cut off, not rounded: 3723004999 gives
// "1:02:03.004". Because of floor, -1 gives "23:59:59.999".
std::string clock_text(std::int64_t time_us) {
  using namespace std::chrono;
  const auto tp = sys_time<microseconds>(microseconds(time_us));
  const auto in_day = tp - floor<days>(tp);
  const hh_mm_ss<microseconds> t{duration_cast<microseconds>(in_day)};
  char out[32];
  std::snprintf(out, sizeof out, "%d:%02d:%02d.%03d", static_cast<int>(t.hours().count()),
                static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()),
                static_cast<int>(t.subseconds().count() / 1000));
  return out;
}

}  // namespace mylapsx2::fake

// ---- The exported functions, with the library's names ----------------------------------------

using namespace mylapsx2;
using namespace mylapsx2::fake;

NORVOC_FAKE_EXPORT sdk::SdkHandle mdp_sdk_alloc(const char* application, void* context) {
  // Must come before the log line and the failure check: it may set the log file and replace the
  // whole state, script included.
  load_script_from_environment();
  log_call(std::string("mdp_sdk_alloc(") + (application ? application : "null") + ")");
  if (the_fake().script.fail_sdk_alloc) return nullptr;
  the_fake().sdk = make_object("sdk", context);
  return reinterpret_cast<sdk::SdkHandle>(the_fake().sdk);
}

NORVOC_FAKE_EXPORT sdk::MtaHandle mta_handle_alloc(sdk::SdkHandle sdk_handle, void* context) {
  log_call("mta_handle_alloc(" + name_of(sdk_handle) + ")");
  if (the_fake().script.fail_mta_alloc) return nullptr;
  the_fake().mta = make_object("mta", context);
  return reinterpret_cast<sdk::MtaHandle>(the_fake().mta);
}

NORVOC_FAKE_EXPORT sdk::EventDataHandle mta_eventdata_handle_alloc_live_with_resend(
    sdk::MtaHandle mta, sdk::TimeUs start, void* context) {
  Fake& f = the_fake();
  log_call("mta_eventdata_handle_alloc_live_with_resend(" + name_of(mta) + ", " +
           std::to_string(start) + ")");
  // The attempt is counted before the comparison, so 0 makes none fail. With 2, the second call
  // returns null and a third succeeds as "ev2".
  if (++f.eventdata_allocs == f.script.fail_eventdata_alloc) return nullptr;
  Object* o = make_object("ev" + std::to_string(f.eventdata.size() + 1), context);
  f.eventdata.push_back(o);
  return reinterpret_cast<sdk::EventDataHandle>(o);
}

NORVOC_FAKE_EXPORT void mdp_sdk_notify_verify_appliance(sdk::SdkHandle sdk_handle,
                                                        sdk::VerifyCallback callback) {
  log_call("mdp_sdk_notify_verify_appliance(" + name_of(sdk_handle) + ")");
  if (sdk_handle != nullptr) object(sdk_handle)->verify = callback;
}

// Calls the verify callback before it returns, not from a later pump, so the callback must be
// registered first. The callback's flag and the return value agree; the info pointer may be null
// by script.
NORVOC_FAKE_EXPORT sdk::Bool mdp_sdk_appliance_verify(sdk::SdkHandle sdk_handle, const char* hostname) {
  log_call("mdp_sdk_appliance_verify(" + name_of(sdk_handle) + ", " + (hostname ? hostname : "null") + ")");
  Fake& f = the_fake();
  Object* o = object(sdk_handle);
  if (o != nullptr && o->verify != nullptr) {
    o->verify(nullptr, hostname, f.script.verify_ok ? 1 : 0,
              f.script.verify_info ? f.info.data() : nullptr, o->context);
  }
  return f.script.verify_ok ? 1 : 0;
}

NORVOC_FAKE_EXPORT void mta_notify_connectionstate(sdk::MtaHandle mta,
                                                   sdk::ConnectionStateCallback callback) {
  log_call("mta_notify_connectionstate(" + name_of(mta) + ")");
  if (mta != nullptr) object(mta)->state = callback;
}

NORVOC_FAKE_EXPORT void mta_notify_connect(sdk::MtaHandle mta, sdk::ConnectCallback callback) {
  log_call("mta_notify_connect(" + name_of(mta) + ")");
  if (mta != nullptr) object(mta)->connect = callback;
}

// Only logs. Whether a connection is reported, and when, is up to a scripted Connect event.
NORVOC_FAKE_EXPORT sdk::IgnoredResult mta_connect(sdk::MtaHandle mta, const char* hostname,
                                                  const char* username, const char* password,
                                                  sdk::Bool flag) {
  log_call("mta_connect(" + name_of(mta) + ", " + (hostname ? hostname : "null") + ", " +
           (username ? username : "null") + ", " + (password ? password : "null") + ", " +
           std::to_string(flag) + ")");
  return 0;
}

NORVOC_FAKE_EXPORT void mta_notify_passingtrigger(sdk::EventDataHandle handle,
                                                  sdk::RecordsCallback callback) {
  log_call("mta_notify_passingtrigger(" + name_of(handle) + ")");
  if (handle != nullptr) object(handle)->trigger = callback;
}

NORVOC_FAKE_EXPORT void mta_notify_passing(sdk::EventDataHandle handle, sdk::RecordsCallback callback) {
  log_call("mta_notify_passing(" + name_of(handle) + ")");
  if (handle != nullptr) object(handle)->passing = callback;
}

// Counts subscriptions over all handles together; the one whose number equals fail_subscribe
// returns 0, and a setting of 0 fails none.
NORVOC_FAKE_EXPORT sdk::Bool mta_eventdata_subscribe(sdk::EventDataHandle handle,
                                                     sdk::RecordType type, sdk::Count count,
                                                     sdk::Bool flag) {
  log_call("mta_eventdata_subscribe(" + name_of(handle) + ", " + std::to_string(type) + ", " +
           std::to_string(count) + ", " + std::to_string(flag) + ")");
  return ++the_fake().subscriptions == the_fake().script.fail_subscribe ? 0 : 1;
}

// A fixed time from the script; it doesn't advance during a run.
NORVOC_FAKE_EXPORT sdk::TimeUs mta_time_get_utc(sdk::MtaHandle mta) {
  log_call("mta_time_get_utc(" + name_of(mta) + ")");
  return the_fake().script.utc_now_us;
}

// Pump numbers start at 1. The wait flag and the time-out are logged but not obeyed: a pump
// without events sleeps for idle_pump, if that is set, and returns.
NORVOC_FAKE_EXPORT sdk::IgnoredResult mdp_sdk_messagequeue_process(sdk::SdkHandle sdk_handle,
                                                                   sdk::Bool wait,
                                                                   sdk::ProcessTimeout timeout) {
  Fake& f = the_fake();
  const auto pump = ++f.pumps;
  log_call("mdp_sdk_messagequeue_process(" + name_of(sdk_handle) + ", " + std::to_string(wait) +
           ", " + std::to_string(timeout) + ")");
  const auto it = f.script.pumps.find(pump);
  if (it == f.script.pumps.end()) {
    if (f.script.idle_pump.count() > 0) std::this_thread::sleep_for(f.script.idle_pump);
    return 0;
  }
  // A copy, because an Action event may call reset, which would destroy the list during the loop.
  const std::vector<FakeEvent> events = it->second;
  for (const auto& e : events) play(e);
  return 0;
}

NORVOC_FAKE_EXPORT sdk::Mac mta_get_macaddress(sdk::MtaHandle mta) {
  log_call("mta_get_macaddress(" + name_of(mta) + ")");
  return the_fake().script.mac;
}

NORVOC_FAKE_EXPORT const char* mdp_mac_to_string(char* buffer, sdk::BufferSize size, sdk::Mac mac,
                                                 sdk::MacFormat format) {
  log_call("mdp_mac_to_string(" + std::to_string(size) + ", " + std::to_string(format) + ")");
  char text[32];
  // Highest byte of the lower 48 bits first: 0xA1B2C3D4E5F6 gives "A1:B2:C3:D4:E5:F6". The top 16
  // bits are ignored.
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
                static_cast<unsigned>((mac >> 40) & 0xFF), static_cast<unsigned>((mac >> 32) & 0xFF),
                static_cast<unsigned>((mac >> 24) & 0xFF), static_cast<unsigned>((mac >> 16) & 0xFF),
                static_cast<unsigned>((mac >> 8) & 0xFF), static_cast<unsigned>(mac & 0xFF));
  return write_text(buffer, size, text);
}

NORVOC_FAKE_EXPORT const char* mdp_version_to_string(char* buffer, sdk::BufferSize size,
                                                     sdk::Version version, sdk::Bool flag) {
  log_call("mdp_version_to_string(" + std::to_string(size) + ", " + std::to_string(version) + ", " +
           std::to_string(flag) + ")");
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
                (version >> 8) & 0xFF, version & 0xFF);
  return write_text(buffer, size, text);
}

// The same appliance for any handle, null included.
NORVOC_FAKE_EXPORT sdk::ApplianceHandle mta_eventdata_get_appliance_handle(sdk::EventDataHandle handle) {
  log_call("mta_eventdata_get_appliance_handle(" + name_of(handle) + ")");
  return reinterpret_cast<sdk::ApplianceHandle>(&the_fake().appliance);
}

// The appliance is only logged; all share one transponder table. An unknown id gives null, and a
// found record stays valid until the next reset.
NORVOC_FAKE_EXPORT const void* mta_transponder_find(sdk::ApplianceHandle appliance,
                                                    sdk::TransponderId id) {
  log_call("mta_transponder_find(" + name_of(appliance) + ", " + std::to_string(id) + ")");
  const auto it = the_fake().transponders.find(id);
  return it == the_fake().transponders.end() ? nullptr : it->second.data();
}

NORVOC_FAKE_EXPORT const char* mdp_get_date_as_string(char* buffer, sdk::BufferSize size,
                                                      sdk::TimeUs time) {
  log_call("mdp_get_date_as_string(" + std::to_string(size) + ", " + std::to_string(time) + ")");
  return write_text(buffer, size, date_text(time));
}

// The two format arguments appear in the log but don't change the text.
NORVOC_FAKE_EXPORT const char* mdp_get_time_as_string(char* buffer, sdk::BufferSize size,
                                                      sdk::TimeUs time, sdk::TimeFormat a,
                                                      sdk::TimeFormat b) {
  log_call("mdp_get_time_as_string(" + std::to_string(size) + ", " + std::to_string(time) + ", " +
           std::to_string(a) + ", " + std::to_string(b) + ")");
  return write_text(buffer, size, clock_text(time));
}

namespace mylapsx2::fake {

// The leading :: names the exported functions above. These plain assignments let the compiler
// check each signature against sdk::Api, which the lookup by name in load_sdk can't do. A function
// added to sdk::Api needs a line here too, or its pointer stays null.
sdk::Api api() {
  sdk::Api a;
  a.mdp_sdk_alloc = ::mdp_sdk_alloc;
  a.mta_handle_alloc = ::mta_handle_alloc;
  a.mta_eventdata_handle_alloc_live_with_resend = ::mta_eventdata_handle_alloc_live_with_resend;
  a.mdp_sdk_notify_verify_appliance = ::mdp_sdk_notify_verify_appliance;
  a.mdp_sdk_appliance_verify = ::mdp_sdk_appliance_verify;
  a.mta_notify_connectionstate = ::mta_notify_connectionstate;
  a.mta_notify_connect = ::mta_notify_connect;
  a.mta_connect = ::mta_connect;
  a.mta_notify_passingtrigger = ::mta_notify_passingtrigger;
  a.mta_notify_passing = ::mta_notify_passing;
  a.mta_eventdata_subscribe = ::mta_eventdata_subscribe;
  a.mta_time_get_utc = ::mta_time_get_utc;
  a.mdp_sdk_messagequeue_process = ::mdp_sdk_messagequeue_process;
  a.mta_get_macaddress = ::mta_get_macaddress;
  a.mdp_mac_to_string = ::mdp_mac_to_string;
  a.mdp_version_to_string = ::mdp_version_to_string;
  a.mta_eventdata_get_appliance_handle = ::mta_eventdata_get_appliance_handle;
  a.mta_transponder_find = ::mta_transponder_find;
  a.mdp_get_date_as_string = ::mdp_get_date_as_string;
  a.mdp_get_time_as_string = ::mdp_get_time_as_string;
  return a;
}

}  // namespace mylapsx2::fake
