# Read by cpack before it builds each package.
if(CPACK_GENERATOR STREQUAL "DEB")
  # The Depends fields come from dpkg-shlibdeps, and CPack quietly writes empty ones when the
  # tool is missing: refuse to build packages that would install without their libraries.
  if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
    find_program(SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
    find_program(FILE_EXECUTABLE file)
    if(NOT SHLIBDEPS_EXECUTABLE OR NOT FILE_EXECUTABLE)
      message(FATAL_ERROR "the Debian packages need dpkg-shlibdeps and file for their Depends "
        "field (apt-get install dpkg-dev file); no package built")
    endif()
  endif()
  # Each package carries packaging/debian/changelog, whose top entry names the version.
  if(CPACK_HIDCTL_CHANGELOG_PROBLEM)
    message(FATAL_ERROR "${CPACK_HIDCTL_CHANGELOG_PROBLEM}; no package built")
  endif()
endif()
