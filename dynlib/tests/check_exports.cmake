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

# Each tool's lines that name an export; the name is a line's last word.
if(OBJDUMP)
  set(tool ${OBJDUMP} -p)
  # The name table: lines "\t[   0] name" after "[Ordinal/Name Pointer] Table".
  set(table "[Ordinal/Name Pointer] Table")
  set(line_pattern "\n\t\\[ *[0-9]+\\] [^\n]+")
else()
  set(tool ${NM} -D --defined-only)
  set(table "")
  set(line_pattern "[^\n]+")
endif()
execute_process(COMMAND ${tool} ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${tool} failed on ${LIBRARY}")
endif()
if(table)
  string(FIND "${out}" "${table}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${LIBRARY} has no export name table")
  endif()
  string(SUBSTRING "${out}" ${at} -1 out)
endif()
string(REGEX MATCHALL "${line_pattern}" lines "${out}")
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
