#pragma once
// The callbacks the converter registers with the SDK. They run inside the library's calls
// on the pumping thread, one at a time, each with the X2Context given at allocation.
// Nothing escapes them: a null pointer is logged and skipped, an exception is logged and
// ends the connection, and a lost or refused connection is recorded in the context (fatal)
// and cancels the token, so the message pump ends the run. They never end the process.
// Log target "mylaps_x2::sdk::sdk".

#include "mylapsx2/sdk_api.hpp"

namespace mylapsx2 {

void x2_on_passing(sdk::EventDataHandle handle, sdk::Kind kind, const void* const* records,
                   sdk::Count count, void* context);
void x2_on_passing_trigger(sdk::EventDataHandle handle, sdk::Kind kind,
                           const void* const* records, sdk::Count count, void* context);
void x2_on_connect(sdk::MtaHandle handle, sdk::Bool flag, void* context);
void x2_on_connection_state(void* handle, sdk::State state, void* context);
void x2_on_verify_appliance(void* handle, const char* hostname, sdk::Bool ok, const void* info,
                            void* context);

}  // namespace mylapsx2
