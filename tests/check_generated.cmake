# Fails when the committed file FILE is not what the program GENERATOR prints.
#   cmake -DGENERATOR=<program> -DFILE=<committed file> -P check_generated.cmake
execute_process(COMMAND ${GENERATOR} OUTPUT_VARIABLE printed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed")
endif()
file(READ ${FILE} committed)
if(NOT printed STREQUAL committed)
  message(FATAL_ERROR "${FILE} is not what ${GENERATOR} prints: run\n  ${GENERATOR} > ${FILE}")
endif()
