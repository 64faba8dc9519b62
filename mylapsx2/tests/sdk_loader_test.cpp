#include "mylapsx2/sdk_loader.hpp"

#include <gtest/gtest.h>

namespace mylapsx2 {
namespace {

TEST(X2SdkLoader, AMissingLibraryIsAClearError) {
  const auto api = load_sdk("libnorvoc-no-such-sdk.so");
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().rfind("Unable to load the MyLaps X2 SDK library libnorvoc-no-such-sdk.so: ", 0), 0u)
      << api.error();
}

#ifndef _WIN32
TEST(X2SdkLoader, ALibraryWithoutTheFunctionsIsAClearError) {
  const auto api = load_sdk("libc.so.6");
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error(), "The MyLaps X2 SDK library libc.so.6 has no function mdp_sdk_alloc");
}
#endif

TEST(X2SdkLoader, TheFakeLibraryHasAllTwentyFunctions) {
  const auto api = load_sdk(NORVOC_X2_FAKE_SDK_PATH);
  ASSERT_TRUE(api.ok()) << api.error();
  EXPECT_NE(api->mdp_sdk_alloc, nullptr);
  EXPECT_NE(api->mdp_get_time_as_string, nullptr);
}

}  // namespace
}  // namespace mylapsx2
