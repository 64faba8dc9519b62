# Third-party packages of the Windows build (toolchain scripts/windows/mingw64.cmake).
# The C libraries come static from the prefix scripts/windows/deps.sh builds; the header-only
# ones from the Linux -dev packages' headers, through ${NORVOC_WINDOWS_DEPS}/linux-headers.
# Each gets the target name its Linux counterpart has, so the module folders don't change.
if(NOT NORVOC_WINDOWS_DEPS OR NOT EXISTS "${NORVOC_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "NORVOC_WINDOWS_DEPS must name the prefix built by scripts/windows/deps.sh "
                      "(got '${NORVOC_WINDOWS_DEPS}')")
endif()

# No benchmark library for Windows; the benchmarks are Linux-only.
set(NORVOC_BUILD_BENCH OFF CACHE BOOL "" FORCE)

# Windows 10 API level; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
# hiredis's flags define _FILE_OFFSET_BITS=64 (64-bit off_t) for the files that use it, which
# are most of them. Every file gets it: one off_t in every file, and the precompiled headers
# (NorvocModule.cmake) fit every file.
add_compile_definitions(_FILE_OFFSET_BITS=64)
# One thread model for Boost in every file. Left alone, Boost (and Asio) choose POSIX threads
# in the files where <pthread.h> came in before them (through the standard library's <thread>
# or <mutex>) and Windows threads elsewhere: two layouts of one class in one program, which
# hung and corrupted the heap when a thread one file made was joined by another's code.
add_compile_definitions(BOOST_HAS_PTHREADS=)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(_norvoc_linux_headers "${NORVOC_WINDOWS_DEPS}/linux-headers")
add_library(norvoc_linux_headers INTERFACE IMPORTED)
set_target_properties(norvoc_linux_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_norvoc_linux_headers}")

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_LINK_LIBRARIES "norvoc_linux_headers;ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_LINK_LIBRARIES norvoc_linux_headers)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_LINK_LIBRARIES norvoc_linux_headers)
find_package(fmt REQUIRED CONFIG)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# norvoc_windows_pkg(NAME MODULE): PkgConfig::NAME from the module's static link flags.
function(norvoc_windows_pkg name module)
  pkg_check_modules(${name} REQUIRED ${module})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set(libs "")
  foreach(flag ${${name}_STATIC_LDFLAGS})
    # zlib is the MinGW package's static one, found above.
    if(flag STREQUAL "-lz" OR flag MATCHES "/libz(\\.dll)?\\.a$")
      list(APPEND libs ZLIB::ZLIB)
    else()
      list(APPEND libs "${flag}")
    endif()
  endforeach()
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()

norvoc_windows_pkg(CURL libcurl)
# The static library: no __declspec(dllimport) in curl.h (its .pc file doesn't say so).
set_property(TARGET PkgConfig::CURL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
norvoc_windows_pkg(MARIADB libmariadb)
norvoc_windows_pkg(HIREDIS hiredis)
norvoc_windows_pkg(MONGOC libmongoc-static-1.0)
# re2 installs a CMake package, no .pc file.
find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)
norvoc_windows_pkg(SERIALPORT libserialport)
