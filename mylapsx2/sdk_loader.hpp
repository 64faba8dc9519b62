#pragma once
// Fills the SDK function table from the vendor library, loaded at run time.

#include <string>

#include "common/result.hpp"
#include "mylapsx2/sdk_api.hpp"

namespace mylapsx2 {

// File name of the library: "MylapsSDK.dll" on Windows, "libMylapsSDK.so" elsewhere.
const char* sdk_library_name();

// Loads the library and looks up all twenty functions. Errors:
//   "Unable to load the MyLaps X2 SDK library <name>: <system error>"
//   "The MyLaps X2 SDK library <name> has no function <function>"
common::Result<sdk::Api> load_sdk(const std::string& library_name = sdk_library_name());

}  // namespace mylapsx2
