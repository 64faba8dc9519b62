// JSON requests to P3 request frames: the request shapes, letter case, unreadable JSON.

#include <gtest/gtest.h>

#include "logs/log.hpp"
#include "p3/bridge.hpp"
#include "p3/responser.hpp"
#include "p3/tests/test_bytes.hpp"

namespace {

// The expected texts are upper-case hex without spaces, the form encode_p3_msg returns.
constexpr const char* kVersion = "8E02000080A7000003008F";
constexpr const char* kVersionType = "8E020000A8650000030001008F";
constexpr const char* kDiscovery = "8E024200ACC50000160008008F";

TEST(EncodeP3Msg, Table) {
  struct Case {
    std::string json;
    std::string hex;  // "!" : the error text with the input
  };
  // Message names match in any letter case, field names only exactly, and a repeated or unknown
  // field name changes nothing. The array form needs exactly two elements. A repeated top-level
  // key is an error even if the key is unknown, while repeats inside an ignored value are
  // accepted.
  const std::vector<Case> cases = {
      {R"({"msg":"version"})", kVersion},
      {R"({"msg":"VERSION"})", kVersion},
      {R"({"msg":"VERSION","empty_fields":["decoderType"]})", kVersionType},
      {R"({"msg":"VERSION","empty_fields":["gps","decoderType","decoderType"]})", kVersionType},
      {R"({"msg":"VERSION","empty_fields":["decodertype"]})", kVersion},
      {R"({"msg":"VERSION","empty_fields":[]})", kVersion},
      {R"({"msg":"VERSION","empty_fields":null})", kVersion},
      {R"({"empty_fields":["decoderType"],"msg":"Version"})", kVersionType},
      {R"({"msg":"NetworkSettings","empty_fields":["decoderType"]})", kDiscovery},
      {R"({"msg":"networksettings"})", kDiscovery},
      {R"({"msg":"STATUS"})", ""},
      {R"({"msg":""})", ""},
      {R"(["VERSION",null])", kVersion},
      {R"(["version",["decoderType"]])", kVersionType},
      {R"(["VERSION"])", "!"},
      {R"(["VERSION",null,null])", "!"},
      {R"({"empty_fields":[]})", "!"},
      {R"({"msg":1})", "!"},
      {R"({"msg":null})", "!"},
      {R"({"msg":"VERSION","empty_fields":"decoderType"})", "!"},
      {R"({"msg":"VERSION","empty_fields":[decodertype]})", "!"},
      {R"({"msg":"VERSION","empty_fields":[1]})", "!"},
      {R"({"msg":"VERSION"}x)", "!"},
      {R"({"msg":"VERSION"}{})", "!"},
      {" \t\r\n{\"msg\":\"VERSION\"} \n", kVersion},
      {R"({"msg":"VERSION","extra":{"a":[1,2]}})", kVersion},
      {R"({"msg":"VERSION","extra":{"a":1,"a":2}})", kVersion},
      {R"({"msg":"VERSION","msg":"VERSION"})", "!"},
      {R"({"msg":"VERSION","empty_fields":null,"empty_fields":["decoderType"]})", "!"},
      {R"({"msg":"VERSION","x":1,"x":1})", "!"},
      {R"("VERSION")", "!"},
      {"", "!"},
      {"not json", "!"},
      {std::string("{\"msg\":\"VERSION\"}\0", 18), "!"},
  };
  for (const auto& c : cases) {
    // An error comes back in the same string as a result would, with the input quoted unchanged.
    // The last row has length 18, the 17 characters of the object plus a zero byte, which counts
    // as trailing junk.
    const std::string expected = c.hex == "!" ? "Invalid JSON `" + c.json + "`" : c.hex;
    EXPECT_EQ(p3::encode_p3_msg(c.json), expected) << c.json;
  }
}

// A well-formed request with an unsupported name is no error: the result is empty and the log
// keeps the name in its received letter case.
TEST(EncodeP3Msg, OtherNameIsLoggedAsReceived) {
  logs::Capture capture;
  EXPECT_EQ(p3::encode_p3_msg(R"({"msg":"Status"})"), "");
  EXPECT_EQ(capture.find("Invalid message type `Status`", "p3").size(), 1u);
}

TEST(VersionRequestFrame, FieldOnlyWhenAskedFor) {
  using p3::test::to_hex;
  using p3::test::hex;
  // Passing the constant through hex and to_hex gives both sides the same spacing, and a failure
  // prints readable bytes.
  EXPECT_EQ(to_hex(p3::version_request_frame(std::nullopt)), to_hex(hex(kVersion)));
  // A list that does not name decoderType must give the same frame as no list at all.
  EXPECT_EQ(to_hex(p3::version_request_frame(std::vector<std::string>{"gps"})),
            to_hex(hex(kVersion)));
  EXPECT_EQ(to_hex(p3::version_request_frame(std::vector<std::string>{"decoderType"})),
            to_hex(hex(kVersionType)));
}

}  // namespace
