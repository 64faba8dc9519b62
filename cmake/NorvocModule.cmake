# norvoc_module(NAME SOURCES ... [DEPS ...])
#   One static library per module folder. Headers are included as "<folder>/<file>.hpp"
#   from the repository root.
function(norvoc_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# norvoc_tests(NAME SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
#   One GoogleTest executable per module, registered with CTest test by test. Those labelled
#   "slow" are left out with -DNORVOC_BUILD_SLOW_TESTS=OFF.
function(norvoc_tests name)
  if(NOT NORVOC_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The code under test is in the libraries, built as the programs are; the test files
  # themselves are built at -O1, which takes a third less time than -O2 for their coroutines,
  # and four to a compilation (a unity build), so that the Asio, GoogleTest and coroutine code
  # they share is parsed and generated once for four files. Their names at file level must
  # therefore differ between the files of one test program; shared helpers go into a header.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  if(WIN32)
    # Asio needs winsock2.h before windows.h, which a test file may include itself; in a
    # unity build that file can come before one that includes Asio.
    target_compile_options(${name} PRIVATE -include winsock2.h)
  endif()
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
