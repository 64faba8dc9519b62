// The exported functions of the bridge library. Each reads its text argument, runs one
// conversion and hands the result back as a new string. No state, no logger: the records of
// the P3 code are dropped because nothing in this process installs a log sink.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>

#include "com_varnel_NorvocBridge.h"  // generated from NorvocBridge.java by javac -h
#include "common/common_args.hpp"
#include "dynlib/export.hpp"
#include "dynlib/jni_text.hpp"
#define NORVOC_API NORVOC_EXPORT
#include "dynlib/norvoc.h"
#include "p3/bridge.hpp"
#include "p3/convertors.hpp"

namespace {

// The result string of a conversion; an unreadable argument gives "Error <description>".
// A pending Java exception (the JVM is out of memory) is left to the caller with null.
template <class Convert>
jstring convert(JNIEnv* env, jstring arg, Convert convert_text) {
  try {
    const dynlib::Argument a = dynlib::read_string(env, arg);
    if (a.java_exception) return nullptr;
    if (!a.ok) return dynlib::new_string(env, "Error " + a.text);
    return dynlib::new_string(env, convert_text(a.text));
  } catch (const std::exception& e) {  // out of memory on this side
    try {
      return dynlib::new_string(env, std::string("Error ") + e.what());
    } catch (...) {
      return nullptr;
    }
  }
}

// The whole text of a C string; empty for null or for bytes that are not UTF-8.
std::string c_text(const char* text) {
  if (text == nullptr) return {};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  const std::span<const std::uint8_t> view(bytes, std::strlen(text));
  if (!p3::is_valid_utf8(view)) return {};
  return std::string(text, view.size());
}

}  // namespace

// Declared extern "C" here as well, so that a definition whose parameters differ from the
// generated header is a compile error instead of a second, C++-mangled function.
extern "C" {

JNIEXPORT jstring JNICALL Java_com_varnel_NorvocBridge_p3_1to_1json(JNIEnv* env, jclass,
                                                                    jstring hex) {
  return convert(env, hex, [](const std::string& text) { return p3::p3_bytes_to_json(text); });
}

JNIEXPORT jstring JNICALL Java_com_varnel_NorvocBridge_p3_1network_1to_1json(JNIEnv* env, jclass,
                                                                             jstring hex) {
  return convert(env, hex, [](const std::string& text) { return p3::network_hex_to_text(text); });
}

JNIEXPORT jstring JNICALL Java_com_varnel_NorvocBridge_encode(JNIEnv* env, jclass, jstring json) {
  return convert(env, json, [](const std::string& text) { return p3::encode_p3_msg(text); });
}

JNIEXPORT jstring JNICALL Java_com_varnel_NorvocBridge_time_1to_1millis(JNIEnv* env, jclass,
                                                                        jstring time) {
  return convert(env, time, [](const std::string& text) { return p3::time_text_to_millis(text); });
}

JNIEXPORT jstring JNICALL Java_com_varnel_NorvocBridge_version(JNIEnv* env, jclass) {
  try {
    return dynlib::new_string(env, common::version_text());
  } catch (...) {
    return nullptr;
  }
}

char* p3_to_json(const char* hex) {
  try {
    const std::string json = p3::p3_bytes_to_json(c_text(hex));
    auto* out = static_cast<char*>(std::malloc(json.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, json.c_str(), json.size() + 1);
    return out;
  } catch (...) {
    return nullptr;
  }
}

void p3_free_json(char* json) { std::free(json); }

}  // extern "C"
