# Runs PROGRAM with SESSION on standard input in WORKDIR and compares its whole
# standard output with EXPECTED, byte for byte.
get_filename_component(actual_dir ${ACTUAL} DIRECTORY)
file(MAKE_DIRECTORY ${actual_dir})
execute_process(COMMAND ${PROGRAM}
                INPUT_FILE ${SESSION}
                OUTPUT_FILE ${ACTUAL}
                WORKING_DIRECTORY ${WORKDIR}
                RESULT_VARIABLE status
                TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${ACTUAL} RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "output differs from ${EXPECTED}: see ${ACTUAL}")
endif()
