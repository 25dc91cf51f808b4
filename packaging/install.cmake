# Install rules, the CMake package, the pkg-config file, the udev rule and the Debian packages.
# Included at the end of the top-level CMakeLists.txt.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr -DHIDCTL_TESTS=OFF
#   cmake --build build -j
#   cmake --install build [--prefix DIR]   # everything, or --component runtime / dev
#   cpack --config build/CPackConfig.cmake -B build/packages   # hidctl_*.deb, hidctl-dev_*.deb
#
# Components: `runtime` (libhidctl.so.0, hidctl-test, the udev rule) and `dev` (headers,
# libhidctl.so, libhidctl.a, hidctlConfig.cmake, hidctl.pc).
include(CMakePackageConfigHelpers)

# The public headers: one per folder, named after it. Everything else is internal.
set(HIDCTL_PUBLIC_HEADERS link/link.h commands/commands.h download/download.h tables/tables.h)
foreach(header IN LISTS HIDCTL_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hidctl/${folder} COMPONENT dev)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hidctl.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hidctl COMPONENT dev)

install(TARGETS hidctl EXPORT hidctlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS hidctl_static EXPORT hidctlTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS hidctl-test RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# CMake package: hidctl::hidctl (shared) and hidctl::hidctl_static. The config file finds the
# same hidapi backend again through pkg-config, which the static library needs at link time.
set(HIDCTL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hidctl)
install(EXPORT hidctlTargets NAMESPACE hidctl:: DESTINATION ${HIDCTL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/hidctlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/hidctlConfig.cmake INSTALL_DESTINATION ${HIDCTL_CMAKE_DIR})
# Until 1.0 a new minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/hidctlConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/hidctlConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/hidctlConfigVersion.cmake
  DESTINATION ${HIDCTL_CMAKE_DIR} COMPONENT dev)

# pkg-config file. Its prefix is the one in force when installing (cmake --install --prefix,
# or /usr inside the Debian package), so it is written at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(HIDCTL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(HIDCTL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(HIDCTL_PC_PREFIX "@HIDCTL_PC_PREFIX@") # filled in by the install step below
configure_file(${PROJECT_SOURCE_DIR}/packaging/hidctl.pc.in
  ${PROJECT_BINARY_DIR}/packaging/hidctl.pc.in @ONLY)
install(CODE "
  set(HIDCTL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/packaging/hidctl.pc.in\"
    \"${PROJECT_BINARY_DIR}/packaging/hidctl.pc\" @ONLY)" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/packaging/hidctl.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# udev rule: access for the logged-in user. Relative to the prefix, so that a prefix install
# never writes into the system; with the prefix /usr (and in the package) it lands in
# /usr/lib/udev/rules.d, which udev reads. udev does not read /usr/local: an install there
# passes -DHIDCTL_UDEV_RULES_DIR=/usr/lib/udev/rules.d or copies the rule to /etc/udev/rules.d.
set(HIDCTL_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "Where the udev rule is installed (relative to the install prefix, or absolute)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-hidctl.rules
  DESTINATION ${HIDCTL_UDEV_RULES_DIR} COMPONENT runtime)

# Debian packages: `hidctl` (runtime) and `hidctl-dev`, dependencies of the runtime package
# from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hidctl)
set(CPACK_PACKAGE_VENDOR hidctl)
set(CPACK_PACKAGE_CONTACT "hidctl maintainers <hidctl@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control library and test program for the 0451:6401 USB HID device")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME hidctl)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS udev)
# A shlibs file, so that packages built against libhidctl.so.0 get their dependency on hidctl.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME hidctl-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# hidctl.pc and hidctlConfig.cmake resolve hidapi-${HIDCTL_HIDAPI} through pkg-config.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libhidapi-dev, pkgconf | pkg-config")
include(CPack)
cpack_add_component(runtime DISPLAY_NAME "hidctl library, test program and udev rule" REQUIRED)
cpack_add_component(dev DISPLAY_NAME "hidctl headers, static library, CMake and pkg-config files"
  DEPENDS runtime)
