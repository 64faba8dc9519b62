# Precompiled headers (GCC). The standard, Asio, fmt and nlohmann headers that most files
# include, and GoogleTest's for the test programs, are compiled once per build folder, in
# norvoc_pch and norvoc_test_pch, and every library and test program reuses them instead of
# parsing them again for each compilation (7 % less compile time on top of the batches).
# A target must be compiled with the same options as the one it takes them from;
# -Winvalid-pch reports one that isn't (GCC then parses the headers as usual).
set(NORVOC_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <thread> <utility> <vector>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/channel.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)
set(NORVOC_PCH_LIBS Boost::headers fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
set(NORVOC_PCH OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  set(NORVOC_PCH ON)
endif()

# norvoc_use_pch(TARGET DONOR [EXECUTABLE] HEADERS ... LIBS ... [OPTIONS ...]): TARGET reuses
# DONOR's precompiled headers and links LIBS, as DONOR does, so that both are compiled alike.
# DONOR is made on first use: a library, or with EXECUTABLE a program (GCC takes a header
# precompiled for a library's code, -fPIC, as unfit for a program's, -fpie).
function(norvoc_use_pch target donor)
  cmake_parse_arguments(P "EXECUTABLE" "" "HEADERS;LIBS;OPTIONS" ${ARGN})
  if(NOT NORVOC_PCH)
    return()
  endif()
  if(NOT TARGET ${donor})
    set(src "${PROJECT_BINARY_DIR}/${donor}.cpp")
    file(CONFIGURE OUTPUT "${src}" CONTENT "// Generated: holds the precompiled headers.\n")
    if(P_EXECUTABLE)
      add_executable(${donor} "${src}")
    else()
      add_library(${donor} OBJECT "${src}")
    endif()
    target_link_libraries(${donor} PRIVATE ${P_LIBS})
    target_compile_options(${donor} PRIVATE ${P_OPTIONS})
    target_precompile_headers(${donor} PRIVATE ${P_HEADERS})
  endif()
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  target_precompile_headers(${target} REUSE_FROM ${donor})
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()

# Every library and test program compiled from batches: `cmake --build <dir> --target
# norvoc_batched` builds them all, those left out of the default build included.
add_custom_target(norvoc_batched)

# norvoc_module(NAME [NO_PCH] SOURCES ... [ALONE ...] [DEPS ...])
#   One static library per module folder. Headers are included as "<folder>/<file>.hpp"
#   from the repository root. SOURCES are compiled in batches (see norvoc_batches); ALONE
#   sources are compiled on their own, for those with settings of their own. NO_PCH: a small
#   library that includes none of the precompiled headers, and doesn't link their libraries.
function(norvoc_module name)
  cmake_parse_arguments(M "NO_PCH" "" "SOURCES;ALONE;DEPS" ${ARGN})
  norvoc_batches(${name} batches ${M_SOURCES})
  add_library(${name} STATIC ${batches} ${M_ALONE})
  add_dependencies(norvoc_batched ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(NOT M_NO_PCH)
    norvoc_use_pch(${name} norvoc_pch HEADERS ${NORVOC_PCH_HEADERS} LIBS ${NORVOC_PCH_LIBS})
  endif()
endfunction()

# norvoc_batches(NAME OUT_VAR SOURCES...)
#   Sources are compiled four to a compilation (a unity build; NORVOC_BATCH_SIZE), so that the
#   Asio, Beast, GoogleTest and coroutine code they share is parsed and generated once for four
#   files. Their names at file level, anonymous namespaces included, must therefore differ
#   between all the files of one library or test program, not only within a batch: an added
#   or removed file regroups the batches that follow it. NORVOC_BATCH_SIZE=0 compiles all of
#   them in one batch, which fails on any such collision (the sanitizer and Windows builds of
#   scripts/test.sh are built so). Shared helpers go into a header; a using-directive, a macro
#   or a diagnostic pragma stays inside its file (a named namespace, #undef, push/pop). The
#   batch files include the sources by their path below the checkout, not by an absolute path
#   (as CMake's own unity build does), so that ccache finds them again from a clone in
#   another folder.
function(norvoc_batches name out_var)
  set(batches "")
  # Asio needs winsock2.h before windows.h, which a source may include itself; in a batch that
  # source can come before one that includes Asio.
  set(batch_start "")
  if(WIN32)
    set(batch_start "#include <winsock2.h>\n")
  endif()
  set(sources ${ARGN})
  list(LENGTH sources count)
  set(size ${NORVOC_BATCH_SIZE})
  if(size LESS_EQUAL 0)
    set(size ${count})
  endif()
  set(first 0)
  set(index 0)
  while(first LESS count)
    list(SUBLIST sources ${first} ${size} chunk)
    set(batch_text "${batch_start}")
    foreach(src IN LISTS chunk)
      get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
      string(APPEND batch_text "#include \"${rel}\"\n")
    endforeach()
    set(batch "${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/batch_${index}.cpp")
    file(CONFIGURE OUTPUT "${batch}" CONTENT "// Generated by norvoc_batches.\n${batch_text}")
    # GCC takes every included file for a header and warns about the types of an anonymous
    # namespace that its coroutine frames hold.
    set_source_files_properties("${batch}" PROPERTIES
      COMPILE_OPTIONS "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>")
    list(APPEND batches "${batch}")
    math(EXPR first "${first} + ${size}")
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out_var} ${batches} PARENT_SCOPE)
endfunction()

# norvoc_tests(NAME SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
#   One GoogleTest executable per module, registered with CTest test by test. Those labelled
#   "slow" are left out with -DNORVOC_BUILD_SLOW_TESTS=OFF.
function(norvoc_tests name)
  if(NOT NORVOC_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  norvoc_batches(${name} batches ${T_SOURCES})
  add_executable(${name} ${batches})
  add_dependencies(norvoc_batched ${name})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The code under test is in the libraries, built as the programs are; the test files
  # themselves are built at -O1, which takes a third less time than -O2 for their coroutines.
  set(options $<$<CONFIG:Release>:-O1>)
  target_compile_options(${name} PRIVATE ${options})
  norvoc_use_pch(${name} norvoc_test_pch EXECUTABLE OPTIONS ${options}
                 HEADERS ${NORVOC_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>
                 LIBS ${NORVOC_PCH_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if("slow" IN_LIST T_LABELS AND NOT NORVOC_BUILD_SLOW_TESTS)
    # Left out of the build and of CTest; the target stays for the caller's settings.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under Wine every process start costs a second or so: one CTest test per executable.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props}
                         ENVIRONMENT "NORVOC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props}
                         ENVIRONMENT "NORVOC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# Environment of the test scripts that run the programs: a cross build runs them through its
# emulator (the Wine loader), named in NORVOC_RUNNER.
set(NORVOC_SCRIPT_ENV "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _norvoc_runner)
  set(NORVOC_SCRIPT_ENV "NORVOC_RUNNER=${_norvoc_runner}")
endif()
