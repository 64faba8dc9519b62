# The dynamic symbols that LIBRARY defines must be exactly the bridge's exports.
set(expected
  Java_com_varnel_NorvocBridge_encode
  Java_com_varnel_NorvocBridge_p3_1network_1to_1json
  Java_com_varnel_NorvocBridge_p3_1to_1json
  Java_com_varnel_NorvocBridge_time_1to_1millis
  Java_com_varnel_NorvocBridge_version
  p3_free_json
  p3_to_json)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
set(actual "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND actual ${name})
endforeach()
list(SORT actual)
list(SORT expected)

if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "Exported symbols differ.\n  expected: ${expected}\n  actual:   ${actual}")
endif()
message(STATUS "Exports: ${actual}")
