/*
 * Opens the library once and copies the addresses of its exported functions into an sdk::Api
 * table, which is returned only when no lookup failed. The SharedLibrary object ends with
 * load_sdk, but it has no destructor that unloads, so the pointers in the returned table stay
 * valid.
 */
#include "mylapsx2/sdk_loader.hpp"

#include <type_traits>

#include "mylapsx2/shared_library.hpp"

namespace mylapsx2 {

const char* sdk_library_name() {
#ifdef _WIN32
  return "MylapsSDK.dll";
#else
  return "libMylapsSDK.so";
#endif
}

common::Result<sdk::Api> load_sdk(const std::string& library_name) {
  auto library = SharedLibrary::open(library_name);
  if (!library) {
    return common::make_error("Unable to load the MyLaps X2 SDK library " + library_name + ": " +
                              library.error());
  }
  sdk::Api api;
  std::string missing;
  // Keeps only the first missing name for the error text; later lookups still run, but their
  // results are then dropped.
  auto bind = [&](auto& slot, const char* name) {
    void* address = library->symbol(name);
    if (address == nullptr) {
      if (missing.empty()) missing = name;
      return;
    }
    // The cast takes its type from the slot, so nothing checks the export's real signature; the
    // declarations in sdk::Api must match it.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
  };
// One token gives both the member and the looked-up name, so the two can't drift apart.
#define NORVOC_X2_BIND(fn) bind(api.fn, #fn)
  NORVOC_X2_BIND(mdp_sdk_alloc);
  NORVOC_X2_BIND(mta_handle_alloc);
  NORVOC_X2_BIND(mta_eventdata_handle_alloc_live_with_resend);
  NORVOC_X2_BIND(mdp_sdk_notify_verify_appliance);
  NORVOC_X2_BIND(mdp_sdk_appliance_verify);
  NORVOC_X2_BIND(mta_notify_connectionstate);
  NORVOC_X2_BIND(mta_notify_connect);
  NORVOC_X2_BIND(mta_connect);
  NORVOC_X2_BIND(mta_notify_passingtrigger);
  NORVOC_X2_BIND(mta_notify_passing);
  NORVOC_X2_BIND(mta_eventdata_subscribe);
  NORVOC_X2_BIND(mta_time_get_utc);
  NORVOC_X2_BIND(mdp_sdk_messagequeue_process);
  NORVOC_X2_BIND(mta_get_macaddress);
  NORVOC_X2_BIND(mdp_mac_to_string);
  NORVOC_X2_BIND(mdp_version_to_string);
  NORVOC_X2_BIND(mta_eventdata_get_appliance_handle);
  NORVOC_X2_BIND(mta_transponder_find);
  NORVOC_X2_BIND(mdp_get_date_as_string);
  NORVOC_X2_BIND(mdp_get_time_as_string);
#undef NORVOC_X2_BIND
  if (!missing.empty()) {
    return common::make_error("The MyLaps X2 SDK library " + library_name + " has no function " +
                              missing);
  }
  return api;
}

}  // namespace mylapsx2
