#include "mylapsx2/shared_library.hpp"

#include <string>

#include <gtest/gtest.h>

namespace shared_library_test {

using mylapsx2::LoadFailure;

constexpr const char* kNotFound = "The specified module could not be found. (os error 126)";

// What a user reads when the X2 library does not load: the file Windows found when a library
// it needs is missing (wherever it was found: the program's folder or a folder on PATH), else
// where it was looked for.
TEST(LoadFailureText, NamesTheFileFoundOrWhereItWasLookedFor) {
  struct Row {
    const char* name;
    LoadFailure failure;
    std::string text;
  };
  const Row rows[] = {
      {"found_on_path_but_a_library_it_needs_is_missing",
       {LoadFailure::Kind::ModuleNotFound, "MylapsSDK.dll", kNotFound, true, "C:\\SDK\\bin\\MylapsSDK.dll",
        "C:\\norvoc"},
       std::string(kNotFound) + ": C:\\SDK\\bin\\MylapsSDK.dll was found, but a library it needs could not be loaded"},
      {"found_in_the_program_folder_but_a_library_it_needs_is_missing",
       {LoadFailure::Kind::ModuleNotFound, "MylapsSDK.dll", kNotFound, true, "C:\\norvoc\\MylapsSDK.dll",
        "C:\\norvoc"},
       std::string(kNotFound) + ": C:\\norvoc\\MylapsSDK.dll was found, but a library it needs could not be loaded"},
      {"not_found_anywhere",
       {LoadFailure::Kind::ModuleNotFound, "MylapsSDK.dll", kNotFound, true, "", "C:\\norvoc"},
       std::string(kNotFound) +
           ": MylapsSDK.dll was not found; it was looked for in the program's folder C:\\norvoc, the Windows "
           "system folders, the current folder and the folders on PATH"},
      {"path_given_not_found",
       {LoadFailure::Kind::ModuleNotFound, "D:\\x\\MylapsSDK.dll", kNotFound, false, "", "C:\\norvoc"},
       std::string(kNotFound) + ": D:\\x\\MylapsSDK.dll was not found"},
      {"32_bit_library",
       {LoadFailure::Kind::NotWindows64, "MylapsSDK.dll", "bad format (os error 193)", true, "C:\\SDK\\MylapsSDK.dll",
        "C:\\norvoc"},
       "C:\\SDK\\MylapsSDK.dll is not a library for 64-bit Windows (os error 193)"},
      {"other_error",
       {LoadFailure::Kind::Other, "MylapsSDK.dll", "Access is denied. (os error 5)", true, "", "C:\\norvoc"},
       "Access is denied. (os error 5)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mylapsx2::load_failure_text(row.failure), row.text);
  }
}

}  // namespace shared_library_test
