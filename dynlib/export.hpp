#pragma once
// What makes a function of the bridge library visible to its callers. Everything else in the
// library stays hidden (the build also hides the symbols of the static libraries linked in).
// JNIEXPORT of the platform's jni_md.h does the same for the JNI functions.

#if defined(_WIN32)
#define NORVOC_EXPORT __declspec(dllexport)
#else
#define NORVOC_EXPORT __attribute__((visibility("default")))
#endif
