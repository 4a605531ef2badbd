# The digest of a program run with an exp put in front of the C library's
# (LD_PRELOAD=SHIM) must equal the straightforward reference's under the same
# exp; and the program must say it took the exp it was given. With
# MUST_DIFFER the shim must also change the reference's digest, or it tested
# nothing.
function(digest name)
  separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
  execute_process(COMMAND ${emulator} ${DIGEST} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${DIGEST} ${ARGN} failed (${status}): ${err}")
  endif()
  set(${name} "${out}" PARENT_SCOPE)
  set(${name}_said "${err}" PARENT_SCOPE)
endfunction()

digest(plain --reference)
# Under qemu-user the variable is given to the emulated program alone.
if(EMULATOR)
  set(preload QEMU_SET_ENV)
  set(ENV{QEMU_SET_ENV} LD_PRELOAD=${SHIM})
else()
  set(preload LD_PRELOAD)
  set(ENV{LD_PRELOAD} ${SHIM})
endif()
digest(program)
digest(reference --reference)
unset(ENV{${preload}})

if(NOT program STREQUAL reference)
  message(FATAL_ERROR "under the preloaded exp the program's digest differs from the reference's")
endif()
# (A processor without AVX2 and FMA never has the program's own exp to refuse.)
if(NOT program_said MATCHES "exp is not the C library's own|the processor lacks AVX2 or FMA")
  message(FATAL_ERROR "the program did not see the preloaded exp: ${program_said}")
endif()
if(MUST_DIFFER AND plain STREQUAL reference)
  message(FATAL_ERROR "the shim changed nothing: the test cannot fail")
endif()
