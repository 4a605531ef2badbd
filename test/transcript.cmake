# Runs PROGRAM with SESSION on standard input in WORKDIR and compares its whole
# standard output with EXPECTED, byte for byte; a difference shows the first
# lines that differ, expected against actual, carriage returns written out.
# With UPDATE=ON the output replaces EXPECTED instead (after a deliberate
# change: `cmake --build build --target update_transcripts`, then read the
# diff before committing it).
get_filename_component(actual_dir ${ACTUAL} DIRECTORY)
file(MAKE_DIRECTORY ${actual_dir})
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM}
                INPUT_FILE ${SESSION}
                OUTPUT_FILE ${ACTUAL}
                WORKING_DIRECTORY ${WORKDIR}
                RESULT_VARIABLE status
                TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}")
endif()
if(UPDATE)
  file(COPY_FILE ${ACTUAL} ${EXPECTED})
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${ACTUAL} RESULT_VARIABLE differ)
if(differ)
  # Each carriage return written out and ending a line, so that every epoch's
  # line of the progress is a line of the difference.
  foreach(side EXPECTED ACTUAL)
    file(READ ${${side}} text)
    string(REPLACE "\r" "\\r\n" text "${text}")
    file(WRITE ${ACTUAL}.${side} "${text}")
  endforeach()
  execute_process(COMMAND diff -u --text --label expected --label actual ${ACTUAL}.EXPECTED ${ACTUAL}.ACTUAL
                  OUTPUT_VARIABLE difference)
  string(SUBSTRING "${difference}" 0 3000 difference)
  message(NOTICE "${difference}")
  message(FATAL_ERROR "the output differs from ${EXPECTED} as above; all of it is in ${ACTUAL}")
endif()
