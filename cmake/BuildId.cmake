# Writes the build id into a generated header: the commit of the source tree, 40 lower-case
# hex digits, or zeros when there is no git checkout. Run at every build; the header is
# rewritten only when the id changed, so an unchanged commit recompiles nothing.
#   cmake -DSOURCE_DIR=<source tree> -DOUTPUT=<header> -P BuildId.cmake
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE id
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
string(LENGTH "${id}" id_length)
if(NOT rc EQUAL 0 OR NOT id MATCHES "^[0-9a-f]+$" OR NOT id_length EQUAL 40)
  set(id "0000000000000000000000000000000000000000")
endif()
set(text "// Generated at build time: the commit the program is built from.\n#define NORVOC_BUILD_ID \"${id}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
