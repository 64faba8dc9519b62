// The JNI functions of the bridge library, called as a JVM calls them, with a stand-in JNIEnv
// whose Java strings are C++ strings. On Windows this is the JNI test that runs (no JVM there).

#include <jni.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "com_varnel_NorvocBridge.h"

namespace {

// The strings the stand-in JVM holds, and how many UTF copies are handed out.
struct FakeJvm {
  std::deque<std::string> strings;  // stable addresses: a jstring points at one of them
  int copies_out = 0;
  char string_class = 0;  // its address is the class of every string
};

FakeJvm* jvm = nullptr;

std::string* text_of(jobject value) { return reinterpret_cast<std::string*>(value); }
jclass string_class() { return reinterpret_cast<jclass>(&jvm->string_class); }

jclass JNICALL find_class(JNIEnv*, const char* name) {
  return std::string(name) == "java/lang/String" ? string_class() : nullptr;
}
jclass JNICALL get_object_class(JNIEnv*, jobject) { return string_class(); }
jboolean JNICALL is_assignable_from(JNIEnv*, jclass sub, jclass sup) {
  return sub == sup ? JNI_TRUE : JNI_FALSE;
}
jboolean JNICALL exception_check(JNIEnv*) { return JNI_FALSE; }
const char* JNICALL get_string_utf_chars(JNIEnv*, jstring value, jboolean* is_copy) {
  if (is_copy != nullptr) *is_copy = JNI_FALSE;
  ++jvm->copies_out;
  return text_of(value)->c_str();
}
void JNICALL release_string_utf_chars(JNIEnv*, jstring, const char*) { --jvm->copies_out; }
jstring JNICALL new_string_utf(JNIEnv*, const char* utf) {
  return reinterpret_cast<jstring>(&jvm->strings.emplace_back(utf));
}

class BridgeJni : public ::testing::Test {
 protected:
  BridgeJni() {
    jvm = &state_;
    table_.FindClass = find_class;
    table_.GetObjectClass = get_object_class;
    table_.IsAssignableFrom = is_assignable_from;
    table_.ExceptionCheck = exception_check;
    table_.GetStringUTFChars = get_string_utf_chars;
    table_.ReleaseStringUTFChars = release_string_utf_chars;
    table_.NewStringUTF = new_string_utf;
    env_.functions = &table_;
  }
  ~BridgeJni() override { jvm = nullptr; }

  jstring java(const std::string& text) {
    return reinterpret_cast<jstring>(&state_.strings.emplace_back(text));
  }
  static std::string text(jstring value) {
    return value == nullptr ? std::string("<null>") : *text_of(value);
  }

  FakeJvm state_;
  JNINativeInterface_ table_{};
  JNIEnv env_{};
};

TEST_F(BridgeJni, EachExportOnce) {
  using Export = jstring(JNICALL*)(JNIEnv*, jclass, jstring);
  struct Case {
    const char* name;
    Export call;
    const char* input;  // nullptr: a null String
    const char* expected;
  };
  const Case cases[] = {
      {"p3_to_json", Java_com_varnel_NorvocBridge_p3_1to_1json, "8E02000080A7000003008F",
       R"([{"msg":"VERSION"}])"},
      {"p3_to_json null", Java_com_varnel_NorvocBridge_p3_1to_1json, nullptr,
       "Error Null pointer in get_object_class"},
      {"p3_network_to_json", Java_com_varnel_NorvocBridge_p3_1network_1to_1json,
       "8E02420023920000160008046401A8C08104E5870A008F", "192.168.1.100;00:0A:87:E5"},
      {"encode", Java_com_varnel_NorvocBridge_encode, R"({"msg":"version"})",
       "8E02000080A7000003008F"},
  };
  for (const auto& c : cases) {
    const jstring result = c.call(&env_, nullptr, c.input ? java(c.input) : nullptr);
    EXPECT_EQ(text(result), c.expected) << c.name;
  }

  // Milliseconds in the local time zone: digits only.
  const std::string millis =
      text(Java_com_varnel_NorvocBridge_time_1to_1millis(&env_, nullptr, java("2025-01-01 12:00:00")));
  EXPECT_FALSE(millis.empty());
  EXPECT_TRUE(std::all_of(millis.begin(), millis.end(), [](unsigned char ch) { return std::isdigit(ch); }))
      << millis;

  EXPECT_FALSE(text(Java_com_varnel_NorvocBridge_version(&env_, nullptr)).empty());
  EXPECT_EQ(state_.copies_out, 0) << "a UTF copy of a Java string was not released";
}

}  // namespace
