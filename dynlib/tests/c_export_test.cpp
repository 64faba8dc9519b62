// The plain C function of the bridge library, called through the built shared library.

#include "dynlib/norvoc.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string call(const char* hex) {
  const std::unique_ptr<char, void (*)(char*)> json(p3_to_json(hex), p3_free_json);
  EXPECT_NE(json, nullptr);
  return json ? std::string(json.get()) : std::string();
}

TEST(CP3ToJson, Table) {
  struct Case {
    const char* hex;
    const char* json;
  };
  const Case cases[] = {
      {"", "[]"},
      {nullptr, "[]"},
      {"\xFF\xFE", "[]"},  // not UTF-8: read as the empty text
      {"8E0", "Invalid hex data 8E0"},
      {"8E02000080A7000003008F", R"([{"msg":"VERSION"})" "]"},
      {"8E02000089B90000020001020100070232000C01788104E5870A008F",
       R"([{"msg":"STATUS","decoder_id":"0A87E5","noise":1,"temperature":50,"input_voltage":120}])"},
      {"8E02000089B900000200010201000702", "[]"},  // the first part of that frame alone
      {"32000C01788104E5870A008F", "[]"},          // and the rest
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.hex), c.json) << (c.hex ? c.hex : "null");
}

TEST(CP3ToJson, FreeAcceptsNull) { p3_free_json(nullptr); }

}  // namespace
