# Read by cpack before it builds each package. The Depends field of the runtime package comes
# from dpkg-shlibdeps, and CPack quietly writes an empty one when the tool is missing: refuse
# to build a package that would install without its libraries instead.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
  find_program(FILE_EXECUTABLE file)
  if(NOT SHLIBDEPS_EXECUTABLE OR NOT FILE_EXECUTABLE)
    message(FATAL_ERROR "the Debian packages need dpkg-shlibdeps and file for their Depends "
      "field (apt-get install dpkg-dev file); no package built")
  endif()
endif()
