/* The platform part of the JNI types for 64-bit Windows, used by the Windows build only (the
   JDK on the build machine carries the header of its own platform, not this one). jni.h of
   that JDK includes this file. */
#ifndef NORVOC_WINDOWS_JNI_MD_H
#define NORVOC_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
