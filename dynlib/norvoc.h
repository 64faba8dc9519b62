/* The plain C functions of the bridge library. */
#ifndef NORVOC_H
#define NORVOC_H

/* The library's own build defines NORVOC_API to export these. */
#ifndef NORVOC_API
#define NORVOC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* P3 bytes as NUL-terminated hexadecimal text to a JSON array text (see the Java method of
   the same name). Text that is not UTF-8, and a null pointer, are read as the empty text.
   The result is a new NUL-terminated UTF-8 string owned by the caller: release it with
   p3_free_json. Null only when memory runs out. */
NORVOC_API char* p3_to_json(const char* hex);

/* Releases a result of p3_to_json; null is ignored. */
NORVOC_API void p3_free_json(char* json);

#ifdef __cplusplus
}
#endif

#endif
