# Install rules, the CMake package, the pkg-config files, the udev rule and the Debian packages.
# Included at the end of the top-level CMakeLists.txt.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr -DHIDCTL_TESTS=OFF
#   cmake --build build -j
#   cmake --install build [--prefix DIR]   # everything, or --component runtime / dev
#   cpack --config build/CPackConfig.cmake -B build/packages   # hidctl, hidctl-dev, python3-hidctl
#
# Components: `runtime` (libhidctl.so.0, the programs, the emulator library libhidctl-sim.so.0
# with its programs, the udev rule), `dev` (headers, libhidctl.so, libhidctl.a,
# libhidctl-sim.so, hidctlConfig.cmake, hidctl.pc, hidctl-sim.pc) and `python` (the Python
# package, python/CMakeLists.txt; its modules carry the library's code, so it needs no other).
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
# hidctl/device.hpp: the C++ class hidctl::Device, written from the catalogue at build time.
include(${PROJECT_SOURCE_DIR}/packaging/cpp/device.cmake)

install(TARGETS hidctl EXPORT hidctlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS hidctl_static EXPORT hidctlTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
set(HIDCTL_PROGRAMS hidctl-test)
if(TARGET hidctl_cli)
  list(APPEND HIDCTL_PROGRAMS hidctl_cli)
endif()

# The emulator: the same API over an emulated device, for trying programs with no device
# attached (hidctl --sim runs hidctl-sim from beside hidctl). Exported as hidctl::hidctl_sim.
set(HIDCTL_WITH_SIM OFF)
if(TARGET libhidctl-sim)
  set(HIDCTL_WITH_SIM ON)
  # Installed, its include path is that of hidctl::hidctl.
  set_target_properties(libhidctl-sim PROPERTIES EXPORT_NAME hidctl_sim
    INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>;${HIDCTL_INSTALL_INCLUDES}")
  install(TARGETS libhidctl-sim EXPORT hidctlTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  foreach(program hidctl-test-sim hidctl_cli_sim)
    if(TARGET ${program})
      list(APPEND HIDCTL_PROGRAMS ${program})
    endif()
  endforeach()
endif()
install(TARGETS ${HIDCTL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# The Wireshark dissector (wireshark/), where Debian's Wireshark reads Lua plugins.
if(TARGET hidctl_dissector)
  install(FILES ${HIDCTL_DISSECTOR} DESTINATION ${HIDCTL_WIRESHARK_PLUGIN_DIR} COMPONENT runtime)
endif()

# CMake package: hidctl::hidctl (shared), hidctl::hidctl_static and hidctl::hidctl_sim. The
# config file finds the same hidapi backend again through pkg-config, which the static library
# needs at link time.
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

# pkg-config files. Their prefix is the one in force when installing (cmake --install --prefix,
# or /usr inside the Debian package), so they are written at install time.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(HIDCTL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(HIDCTL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(HIDCTL_PC_PREFIX "@HIDCTL_PC_PREFIX@") # filled in by the install step below
set(HIDCTL_PC_FILES hidctl)
if(HIDCTL_WITH_SIM)
  list(APPEND HIDCTL_PC_FILES hidctl-sim)
endif()
foreach(pc IN LISTS HIDCTL_PC_FILES)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in
    ${PROJECT_BINARY_DIR}/packaging/${pc}.pc.in @ONLY)
  install(CODE "
    set(HIDCTL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/packaging/${pc}.pc.in\"
      \"${PROJECT_BINARY_DIR}/packaging/${pc}.pc\" @ONLY)" COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# udev rule: access for the logged-in user. Relative to the prefix, so that a prefix install
# never writes into the system; with the prefix /usr (and in the package) it lands in
# /usr/lib/udev/rules.d, which udev reads. udev does not read /usr/local: an install there
# passes -DHIDCTL_UDEV_RULES_DIR=/usr/lib/udev/rules.d or copies the rule to /etc/udev/rules.d.
set(HIDCTL_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "Where the udev rule is installed (relative to the install prefix, or absolute)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-hidctl.rules
  DESTINATION ${HIDCTL_UDEV_RULES_DIR} COMPONENT runtime)

# The lock folder of the device hold (/run/hidctl), made at boot by systemd-tmpfiles.
set(HIDCTL_TMPFILES_DIR lib/tmpfiles.d CACHE STRING
  "Where the tmpfiles.d entry is installed (relative to the install prefix, or absolute)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hidctl.tmpfiles RENAME hidctl.conf
  DESTINATION ${HIDCTL_TMPFILES_DIR} COMPONENT runtime)

# Debian packages: `hidctl` (runtime) and `hidctl-dev`, dependencies of the runtime package
# from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hidctl)
set(CPACK_PACKAGE_VENDOR hidctl)
set(HIDCTL_PACKAGE_CONTACT "hidctl maintainers <hidctl@localhost>" CACHE STRING
  "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${HIDCTL_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET _native)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_checks.cmake)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file, so that packages built against libhidctl.so.0 get their dependency on hidctl.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME hidctl)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS udev)
# The runtime package ships libraries: the ldconfig trigger refreshes the linker cache (a
# postinst of our own replaces the one CPack would write with its ldconfig call).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME hidctl-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# hidctl.pc and hidctlConfig.cmake resolve hidapi-${HIDCTL_HIDAPI} through pkg-config.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libhidapi-dev, pkgconf | pkg-config")
# The first line of each is the package summary.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "control library for the 0451:6401 USB HID device
libhidctl.so.0, the programs hidctl and hidctl-test, a udev rule that gives the user
logged in at the seat access to the device (its hidraw and USB nodes), and the emulator:
libhidctl-sim.so.0 (the same API over an emulated device), hidctl-sim and hidctl-test-sim,
and a Wireshark dissector for the device's reports.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the hidctl control library
C/C++ headers under /usr/include/hidctl, libhidctl.so, libhidctl.a and libhidctl-sim.so, the
CMake package (find_package(hidctl): hidctl::hidctl, hidctl::hidctl_static,
hidctl::hidctl_sim) and hidctl.pc, hidctl-sim.pc for pkg-config.")
# python3-hidctl: the Python package (python/), for Debian's python3 of the build.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-hidctl)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${HIDCTL_PYTHON_VERSION}~), python3 (<< ${HIDCTL_PYTHON_NEXT})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "udev, python3-pytest")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/python/debian/postinst ${PROJECT_SOURCE_DIR}/python/debian/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python package for the 0451:6401 USB HID device
The hidctl module: every command of the hidctl library as a method, errors as exceptions,
the library's messages in logging, a wire trace, and the device emulator in the same process
(hidctl.open(sim=True)) with a pytest fixture for test suites (hidctl.testing).")
include(CPack)
cpack_add_component(runtime REQUIRED DISPLAY_NAME "hidctl runtime")
cpack_add_component(dev DEPENDS runtime DISPLAY_NAME "hidctl development files")
if(TARGET _native)
  cpack_add_component(python DISPLAY_NAME "hidctl Python package")
endif()
