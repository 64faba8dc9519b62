# The dynamic symbols that LIBRARY defines must be exactly the bridge's exports: read with
# `nm -D` from a shared object (NM), or from a DLL's export table with `objdump -p` (OBJDUMP).
set(expected
  Java_com_varnel_NorvocBridge_encode
  Java_com_varnel_NorvocBridge_p3_1network_1to_1json
  Java_com_varnel_NorvocBridge_p3_1to_1json
  Java_com_varnel_NorvocBridge_time_1to_1millis
  Java_com_varnel_NorvocBridge_version
  p3_free_json
  p3_to_json)

set(actual "")
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${LIBRARY}")
  endif()
  # The name table: lines "\t[   0] name" after "[Ordinal/Name Pointer] Table".
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  if(at LESS 0)
    message(FATAL_ERROR "${LIBRARY} has no export name table")
  endif()
  string(SUBSTRING "${dump}" ${at} -1 dump)
  string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" lines "${dump}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.*\\] " "" name "${line}")
    list(APPEND actual ${name})
  endforeach()
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND actual ${name})
  endforeach()
endif()
list(SORT actual)
list(SORT expected)

if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "Exported symbols differ.\n  expected: ${expected}\n  actual:   ${actual}")
endif()
message(STATUS "Exports: ${actual}")
