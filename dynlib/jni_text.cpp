/*
 * Moves text between Java strings and UTF-8: reading checks the argument's class, borrows the JNI
 * characters and converts them, and writing converts first and then creates the Java string.
 * Failures come back as an Argument with ok false or as a null jstring.
 */
#include "dynlib/jni_text.hpp"

#include <cstring>

#include "dynlib/mutf8.hpp"

namespace dynlib {
namespace {

Argument failed(std::string description, bool java_exception = false) {
  return Argument{false, std::move(description), java_exception};
}

// Releases the JNI copy of a string when the conversion is done (also when it throws).
class Chars {
 public:
  Chars(JNIEnv* env, jstring value)
      : env_(env), value_(value), chars_(env->GetStringUTFChars(value, nullptr)) {}
  ~Chars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(value_, chars_);
  }
  Chars(const Chars&) = delete;
  Chars& operator=(const Chars&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring value_;
  const char* chars_;
};

}  // namespace

Argument read_string(JNIEnv* env, jobject value) {
  const jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) return failed("Java exception was thrown", true);
  // Tested before GetObjectClass, which must not be given null.
  if (value == nullptr) return failed("Null pointer in get_object_class");
  const jclass value_class = env->GetObjectClass(value);
  if (value_class == nullptr || !env->IsAssignableFrom(value_class, string_class)) {
    return failed("JNI call failed", env->ExceptionCheck() == JNI_TRUE);
  }
  // The class check above is what makes this cast valid.
  const Chars chars(env, static_cast<jstring>(value));
  if (chars.get() == nullptr) return failed("Java exception was thrown", true);
  // strlen finds the real end because modified UTF-8 writes an embedded NUL as C0 80. The text is
  // copied out before chars releases the JNI buffer.
  return Argument{true, utf8_from_modified(std::string_view(chars.get(), std::strlen(chars.get()))),
                  false};
}

jstring new_string(JNIEnv* env, std::string_view utf8) {
  const std::string modified = modified_from_utf8(utf8);
  const jstring result = env->NewStringUTF(modified.c_str());
  if (env->ExceptionCheck() == JNI_TRUE) return nullptr;
  return result;
}

}  // namespace dynlib
