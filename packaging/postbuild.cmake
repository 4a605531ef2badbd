# Run by cpack once it has made the .deb: the modes of the ar archive's
# members, which cpack takes from the umask, become 100644, as dpkg-deb
# writes them. Each member's header is 60 bytes of text, its mode field 8
# bytes at offset 40.
foreach(package ${CPACK_PACKAGE_FILES})
  file(SIZE "${package}" size)
  set(at 8)  # past "!<arch>\n"
  while(at LESS size)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 length)
    string(STRIP "${length}" length)
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND sh -c "printf '100644  ' | dd of='${package}' bs=1 seek=${mode_at} conv=notrunc status=none"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cpack: could not set the member modes of ${package}")
    endif()
    math(EXPR at "${at} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()
