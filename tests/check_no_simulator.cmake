# Fails when BINARY holds a sign of the simulator: a fault's name, the
# simulator's setting or the model's names, as text anywhere in the file (its
# code and data, symbol tables and debug information), 8-bit or UTF-16.
#   cmake -DBINARY=<file> -P check_no_simulator.cmake
cmake_policy(SET CMP0007 NEW)
set(words huge-length wrong-echo extra-records wrong-command USBDAQ_SIM_OPTIONS
  VirtualModule VirtualDriver virtual_module)
# Short names the library's own words may contain ("vanished") count
# only as a whole string.
set(whole vanish bad-tag silence)

find_program(STRINGS strings REQUIRED)
set(text "")
foreach(encoding s l)
  execute_process(COMMAND ${STRINGS} -a -e ${encoding} ${BINARY}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strings failed on ${BINARY}")
  endif()
  string(APPEND text "\n${out}")
endforeach()

set(found "")
foreach(word IN LISTS words)
  string(FIND "${text}" "${word}" at)
  if(NOT at EQUAL -1)
    list(APPEND found ${word})
  endif()
endforeach()
foreach(word IN LISTS whole)
  string(REGEX MATCH "\n${word}\n" hit "${text}")
  if(hit)
    list(APPEND found ${word})
  endif()
endforeach()
if(found)
  string(REPLACE ";" " " found "${found}")
  message(NOTICE "simulator found: ${found}")
  message(FATAL_ERROR "${BINARY} holds the simulator")
endif()
message(STATUS "${BINARY}: no sign of the simulator")
