# What every shipped Windows program (and the bridge DLL) gets on top of its build; on other
# systems the function does nothing.
#   - programs: the application manifest cmake/windows/utf8.manifest (UTF-8 as the process's
#     ANSI code page, so the C runtime and the libraries read and open UTF-8 names; long-path
#     aware, so paths over 260 characters work where Windows has long paths enabled);
#   - programs and DLL: shipped stripped. The symbols go to <file>.debug beside it first,
#     linked to it by a .gnu_debuglink section, for reading addresses of a crash later
#     (MinGW's gdb and addr2line find the file by that link).
#
#   norvoc_windows_program(TARGET)            a program, called where it is made
#   norvoc_windows_program(TARGET LIBRARY)    a DLL: no manifest
if(WIN32)
  enable_language(RC)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "objcopy and strip of the MinGW-w64 toolchain are needed to ship stripped programs")
  endif()
  # The resource script names the manifest by its full path (windres looks for relative names
  # in its working folder, not beside the script).
  set(NORVOC_WINDOWS_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/utf8.manifest)
  set(NORVOC_WINDOWS_MANIFEST_RC ${PROJECT_BINARY_DIR}/norvoc_utf8_manifest.rc)
  file(CONFIGURE OUTPUT ${NORVOC_WINDOWS_MANIFEST_RC}
       CONTENT "#include <winuser.h>\nCREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${NORVOC_WINDOWS_MANIFEST}\"\n")
endif()

function(norvoc_windows_program target)
  if(NOT WIN32)
    return()
  endif()
  if(NOT "LIBRARY" IN_LIST ARGN)
    target_sources(${target} PRIVATE ${NORVOC_WINDOWS_MANIFEST_RC})
    set_property(SOURCE ${NORVOC_WINDOWS_MANIFEST_RC} TARGET_DIRECTORY ${target} APPEND
                 PROPERTY OBJECT_DEPENDS ${NORVOC_WINDOWS_MANIFEST})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Stripping $<TARGET_FILE_NAME:${target}> (symbols in $<TARGET_FILE_NAME:${target}>.debug)"
    VERBATIM)
endfunction()
