# Run by cpack after it has built the packages (CPACK_POST_BUILD_SCRIPTS): mends the -dbgsym
# packages (.ddeb) of CMake's Debian generator, as Debian's own dbgsym packages are made.
# - Their md5sums name each file by its path in cpack's staging folder rather than in the
#   package, which no installed file matches (lintian: md5sums-lists-nonexistent-file): the
#   sums are written again, by the files' paths in the package.
# - Their debug files are executable; Debian's are not.
# - /usr/share/doc/NAME-dbgsym is a link to the doc folder of the package whose symbols it
#   holds (and depends on at the same version), for the copyright file and the changelog.
find_program(HIDCTL_DPKG_DEB dpkg-deb)
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  get_filename_component(name "${ddeb}" NAME_WE)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-mended/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-mended")
  execute_process(COMMAND ${HIDCTL_DPKG_DEB} --raw-extract "${ddeb}" "${tree}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${ddeb} failed: ${result}")
  endif()
  file(STRINGS "${tree}/DEBIAN/control" package REGEX "^Package: ")
  file(STRINGS "${tree}/DEBIAN/control" depends REGEX "^Depends: ")
  string(REGEX REPLACE "^Package: " "" package "${package}")
  string(REGEX REPLACE "^Depends: ([^ ]+) .*" "\\1" owner "${depends}")
  if(NOT package MATCHES "-dbgsym$" OR owner STREQUAL "" OR owner STREQUAL depends)
    message(FATAL_ERROR "${ddeb}: not a -dbgsym package of another (${package}, ${depends})")
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    # Debian's debug files are not executable (lintian: executable-in-usr-lib).
    file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${tree}/${file}" sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${package}" SYMBOLIC)

  execute_process(COMMAND ${HIDCTL_DPKG_DEB} --root-owner-group -Zgzip --build "${tree}" "${ddeb}"
    OUTPUT_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${ddeb} failed: ${result}")
  endif()
endforeach()
