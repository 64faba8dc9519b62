#pragma once
// Texts across the JNI boundary: a String argument in, a new String out, in UTF-8 on this
// side. Uses only the environment of the calling thread; keeps nothing.

#include <jni.h>

#include <string>
#include <string_view>

namespace dynlib {

// A string argument read as UTF-8, or the description of why it couldn't be read.
struct Argument {
  bool ok = false;
  std::string text;   // the argument when ok, else the description
  bool java_exception = false;  // a JNI call left a Java exception pending
};

// Null: "Null pointer in get_object_class"; not a String: "JNI call failed".
Argument read_string(JNIEnv* env, jobject value);

// A new Java string. Null when it can't be made; then the Java exception that says why
// (out of memory) is left pending for the caller.
jstring new_string(JNIEnv* env, std::string_view utf8);

}  // namespace dynlib
