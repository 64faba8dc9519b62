#pragma once
// Our own description of the twenty functions of the X2 timing server's SDK library
// (MylapsSDK.dll on Windows) that the converter calls, and of the callbacks it registers.
// The program loads the library at run time (sdk_loader.hpp), so mock mode runs without it.
//
// Handles are opaque pointers owned by the library; texts are NUL-terminated; a text buffer
// argument is followed by its size. The library calls the event callbacks on the thread
// that calls mdp_sdk_messagequeue_process, inside that call, each with the context given
// when the handle was allocated as its last argument.

#include <cstdint>

namespace mylapsx2::sdk {

// ---- Widths not settled by what we know of the library -----------------------------------
// Every type in this block is UNCONFIRMED: it is our best reading of how the values are
// passed, not checked against the vendor's own declarations. Change them here only.
using Bool = std::uint8_t;            // unconfirmed: flags passed to and returned by functions
                                      // (the callbacks' flags are known to be one byte)
using BufferSize = std::uint32_t;     // unconfirmed: the size argument after a text buffer
using MacFormat = std::int32_t;       // unconfirmed: last argument of mdp_mac_to_string (0)
using TimeFormat = std::int32_t;      // unconfirmed: the two arguments (0, 3) after the time of
                                      // mdp_get_time_as_string
using ProcessTimeout = std::uint64_t; // unconfirmed: the time-out of the message-queue call
                                      // (1000000000000 needs 64 bits; signedness open)
using IgnoredResult = std::int32_t;   // unconfirmed: results the program never reads
                                      // (mta_connect, mdp_sdk_messagequeue_process)
using TimeUs = std::int64_t;          // unconfirmed signedness: 64-bit microseconds (start
                                      // times, server UTC, date and time texts)
// On 64-bit Windows there is one calling convention, so none is named here.
// ---- Widths known -----------------------------------------------------------------------
using Mac = std::uint64_t;            // the server's MAC address value
using Version = std::uint32_t;        // a server version number
using RecordType = std::uint32_t;     // event-data record type of a subscription
using Count = std::uint32_t;          // subscription counts, record counts
using State = std::uint32_t;          // connection state
using Kind = std::uint32_t;           // delivery kind of a record batch (1: not a resend)
using TransponderId = std::uint32_t;

// Opaque handles.
struct SdkObject;
struct MtaObject;
struct EventDataObject;
struct ApplianceObject;
using SdkHandle = SdkObject*;
using MtaHandle = MtaObject*;
using EventDataHandle = EventDataObject*;
using ApplianceHandle = ApplianceObject*;

// Record types of event data.
inline constexpr RecordType kRecordPassing = 6;
inline constexpr RecordType kRecordPassingTrigger = 15;

// Callbacks, in the argument order the library uses.
// Passings and passing triggers: records is an array of `count` pointers to records.
using RecordsCallback = void (*)(EventDataHandle handle, Kind kind, const void* const* records,
                                 Count count, void* context);
using ConnectCallback = void (*)(MtaHandle handle, Bool flag, void* context);
using ConnectionStateCallback = void (*)(void* handle, State state, void* context);
// info points at the appliance description (see records.hpp), or is null.
using VerifyCallback = void (*)(void* handle, const char* hostname, Bool ok, const void* info,
                                void* context);

// The table of the library's functions, filled by the loader (or by the fake in tests).
struct Api {
  SdkHandle (*mdp_sdk_alloc)(const char* application, void* context) = nullptr;
  MtaHandle (*mta_handle_alloc)(SdkHandle sdk, void* context) = nullptr;
  EventDataHandle (*mta_eventdata_handle_alloc_live_with_resend)(MtaHandle mta, TimeUs start,
                                                                 void* context) = nullptr;
  void (*mdp_sdk_notify_verify_appliance)(SdkHandle sdk, VerifyCallback callback) = nullptr;
  Bool (*mdp_sdk_appliance_verify)(SdkHandle sdk, const char* hostname) = nullptr;
  void (*mta_notify_connectionstate)(MtaHandle mta, ConnectionStateCallback callback) = nullptr;
  void (*mta_notify_connect)(MtaHandle mta, ConnectCallback callback) = nullptr;
  IgnoredResult (*mta_connect)(MtaHandle mta, const char* hostname, const char* username,
                               const char* password, Bool flag) = nullptr;
  void (*mta_notify_passingtrigger)(EventDataHandle handle, RecordsCallback callback) = nullptr;
  void (*mta_notify_passing)(EventDataHandle handle, RecordsCallback callback) = nullptr;
  Bool (*mta_eventdata_subscribe)(EventDataHandle handle, RecordType type, Count count,
                                  Bool flag) = nullptr;
  TimeUs (*mta_time_get_utc)(MtaHandle mta) = nullptr;
  IgnoredResult (*mdp_sdk_messagequeue_process)(SdkHandle sdk, Bool wait,
                                                ProcessTimeout timeout) = nullptr;
  Mac (*mta_get_macaddress)(MtaHandle mta) = nullptr;
  const char* (*mdp_mac_to_string)(char* buffer, BufferSize size, Mac mac, MacFormat format) = nullptr;
  const char* (*mdp_version_to_string)(char* buffer, BufferSize size, Version version,
                                       Bool flag) = nullptr;
  ApplianceHandle (*mta_eventdata_get_appliance_handle)(EventDataHandle handle) = nullptr;
  const void* (*mta_transponder_find)(ApplianceHandle appliance, TransponderId id) = nullptr;
  const char* (*mdp_get_date_as_string)(char* buffer, BufferSize size, TimeUs time) = nullptr;
  const char* (*mdp_get_time_as_string)(char* buffer, BufferSize size, TimeUs time,
                                        TimeFormat a, TimeFormat b) = nullptr;
};

}  // namespace mylapsx2::sdk
