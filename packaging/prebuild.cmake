# Run by cpack once it has installed the files into its staging folder, before
# it packs them. Makes the package the same whatever the builder's umask, and
# splits the program's debug symbols into the package ondrel-dbgsym (a .ddeb
# beside the .deb), the way Debian ships them: the program stripped, its
# symbols under /usr/lib/debug/.build-id.

# Without these a package would come out wrong and cpack still say it worked:
# with no dependencies declared (no dpkg-shlibdeps), or not at all ("file").
foreach(tool dpkg-shlibdeps:dpkg-dev file:file dpkg-deb:dpkg objcopy:binutils readelf:binutils strip:binutils)
  string(REPLACE ":" ";" pair ${tool})
  list(GET pair 0 program)
  list(GET pair 1 package)
  find_program(found_${program} ${program})
  if(NOT found_${program})
    message(FATAL_ERROR "cpack: ${program} not found: install ${package} (sh install-deps.sh --package installs every tool packaging needs)")
  endif()
endforeach()

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(version "${CPACK_PACKAGE_VERSION}")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)

# Runs a command, stopping cpack if it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack: ${ARGN} failed: ${err}")
  endif()
endfunction()

# Folders 0755 whatever the umask made them (install() sets the files' own).
function(open_folders root)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
  foreach(entry "${root}" ${entries})
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                        WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()
open_folders("${stage}")

# The debug symbols, by build id.
set(program "${stage}/usr/bin/ondrel")
execute_process(COMMAND readelf -n "${program}" OUTPUT_VARIABLE notes)
if(NOT notes MATCHES "Build ID: ([0-9a-f]+)")
  message(FATAL_ERROR "cpack: ${program} has no build id")
endif()
set(id "${CMAKE_MATCH_1}")
string(SUBSTRING "${id}" 0 2 head)
string(SUBSTRING "${id}" 2 -1 rest)
set(dbgsym "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym")
file(REMOVE_RECURSE "${dbgsym}")
set(debug_path "usr/lib/debug/.build-id/${head}/${rest}.debug")
file(MAKE_DIRECTORY "${dbgsym}/usr/lib/debug/.build-id/${head}" "${dbgsym}/DEBIAN" "${dbgsym}/usr/share/doc")
run(objcopy --only-keep-debug --compress-debug-sections "${program}" "${dbgsym}/${debug_path}")
run(strip --remove-section=.comment --remove-section=.note --strip-unneeded "${program}")
run(objcopy "--add-gnu-debuglink=${dbgsym}/${debug_path}" "${program}")
file(CHMOD "${dbgsym}/${debug_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CREATE_LINK ondrel "${dbgsym}/usr/share/doc/ondrel-dbgsym" SYMBOLIC)  # its copyright and changelog

file(SIZE "${dbgsym}/${debug_path}" bytes)
math(EXPR kilobytes "(${bytes} + 1023) / 1024")
file(MD5 "${dbgsym}/${debug_path}" md5)
file(WRITE "${dbgsym}/DEBIAN/md5sums" "${md5}  ${debug_path}\n")
file(WRITE "${dbgsym}/DEBIAN/control" "Package: ondrel-dbgsym
Source: ondrel
Version: ${version}
Auto-Built-Package: debug-symbols
Architecture: ${arch}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${kilobytes}
Depends: ondrel (= ${version})
Section: debug
Priority: optional
Description: debug symbols for ondrel
Build-Ids: ${id}
")
foreach(file control md5sums)
  file(CHMOD "${dbgsym}/DEBIAN/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
open_folders("${dbgsym}")
run(dpkg-deb --root-owner-group -Zxz --build "${dbgsym}"
    "${CPACK_PACKAGE_DIRECTORY}/ondrel-dbgsym_${version}_${arch}.ddeb")
