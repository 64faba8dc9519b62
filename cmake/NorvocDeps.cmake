# Third-party packages, all from Debian.
if(WIN32)
  # The Windows build (cross-compiled with MinGW-w64): its own dependency prefix.
  include(NorvocDepsWindows)
else()
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(Boost 1.81 REQUIRED)

  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
  # hiredis's flags define _FILE_OFFSET_BITS=64 and RE2's add -pthread for the files that use
  # them. Every file gets both, so that all are compiled alike and can share the precompiled
  # headers (NorvocModule.cmake); with 64-bit glibc neither changes the code.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  add_compile_options(-pthread)
  pkg_check_modules(MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
  find_package(ZLIB REQUIRED)
  find_package(CLI11 CONFIG QUIET)

  if(NORVOC_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

include(NorvocAsio)
