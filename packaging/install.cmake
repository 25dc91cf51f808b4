# Install rules, the CMake package, the pkg-config files, the udev rule and the Debian packages.
# Included at the end of the top-level CMakeLists.txt.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr -DHIDCTL_TESTS=OFF
#   cmake --build build -j
#   cmake --install build [--prefix DIR]   # everything, or --component lib / runtime / dev
#   cpack --config build/CPackConfig.cmake -B build/packages
#     # libhidctl0, hidctl, hidctl-dev, python3-hidctl and their -dbgsym packages
#
# Components, one Debian package each: `lib` (libhidctl0: libhidctl.so.0 and the emulator
# library libhidctl-sim.so.0, the udev rule and the lock folder of the device hold, which every
# program on the library needs), `runtime` (hidctl: the programs, their man pages, the bash
# completion, the Wireshark dissector), `dev` (hidctl-dev: headers, libhidctl.so, libhidctl.a,
# libhidctl-sim.so, hidctlConfig.cmake, hidctl.pc, hidctl-sim.pc) and `python` (python3-hidctl,
# python/CMakeLists.txt; its modules carry the library's code, so it needs no other).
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
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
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
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
  foreach(program hidctl-test-sim hidctl_cli_sim)
    if(TARGET ${program})
      list(APPEND HIDCTL_PROGRAMS ${program})
    endif()
  endforeach()
endif()
# hidctl-sim-device (sim/uhid/): the emulator as a kernel HID device. In the hidctl package
# beside hidctl-sim and hidctl-test-sim: one small program with no library of its own.
if(TARGET hidctl-sim-device)
  list(APPEND HIDCTL_PROGRAMS hidctl-sim-device)
endif()
install(TARGETS ${HIDCTL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# Man pages of the programs beside hidctl(1) (cli/CMakeLists.txt writes that one from the tool's
# command list): hidctl-test(1) for both test programs, hidctl-sim(1), hidctl-sim-device(1).
# Every installed page is compressed at the end of the install (HIDCTL_MAN_PAGES, below).
set(HIDCTL_MAN_PAGES)
set(HIDCTL_MAN_LINKS)
if(TARGET hidctl_cli)
  list(APPEND HIDCTL_MAN_PAGES hidctl)
endif()
set(HIDCTL_MAN_SOURCES hidctl-test)
if(TARGET hidctl-test-sim)
  list(APPEND HIDCTL_MAN_LINKS hidctl-test-sim=hidctl-test)
endif()
if(TARGET hidctl_cli_sim)
  list(APPEND HIDCTL_MAN_SOURCES hidctl-sim)
endif()
if(TARGET hidctl-sim-device)
  list(APPEND HIDCTL_MAN_SOURCES hidctl-sim-device)
endif()
set(HIDCTL_VERSION ${PROJECT_VERSION})
foreach(page IN LISTS HIDCTL_MAN_SOURCES)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${page}.1.in ${PROJECT_BINARY_DIR}/packaging/${page}.1
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT runtime)
  list(APPEND HIDCTL_MAN_PAGES ${page})
endforeach()

# The Wireshark dissector (wireshark/), where Debian's Wireshark reads Lua plugins with the
# prefix /usr. Under another prefix tshark does not find it, and the install (not a staging
# one: DESTDIR, cpack) says where to link it.
if(TARGET hidctl_dissector)
  install(FILES ${HIDCTL_DISSECTOR} DESTINATION ${HIDCTL_WIRESHARK_PLUGIN_DIR} COMPONENT runtime)
  install(CODE "
    set(dir \"${HIDCTL_WIRESHARK_PLUGIN_DIR}\")
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    get_filename_component(real \"\${dir}\" REALPATH)
    get_filename_component(global \"${HIDCTL_WIRESHARK_LUA_DIR}\" REALPATH)
    get_filename_component(personal \"\$ENV{HOME}/.local/lib/wireshark/plugins\" REALPATH)
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT real STREQUAL global AND NOT real STREQUAL personal)
      message(NOTICE \"hidctl: tshark reads Lua plugins from ${HIDCTL_WIRESHARK_LUA_DIR} and \"
        \"~/.local/lib/wireshark/plugins, not from \${dir}; for tshark to load the dissector, \"
        \"link it there:\\n  sudo ln -sf \${dir}/hidctl.lua ${HIDCTL_WIRESHARK_LUA_DIR}/\\n\"
        \"(or configure with -DHIDCTL_WIRESHARK_PLUGIN_DIR=${HIDCTL_WIRESHARK_LUA_DIR})\")
    endif()" COMPONENT runtime)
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
  DESTINATION ${HIDCTL_UDEV_RULES_DIR} COMPONENT lib)

# The lock folder of the device hold (/run/hidctl), made at boot by systemd-tmpfiles.
set(HIDCTL_TMPFILES_DIR lib/tmpfiles.d CACHE STRING
  "Where the tmpfiles.d entry is installed (relative to the install prefix, or absolute)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hidctl.tmpfiles RENAME hidctl.conf
  DESTINATION ${HIDCTL_TMPFILES_DIR} COMPONENT lib)

# The man pages, compressed as Debian ships them (man reads them so under any prefix); a
# program that shares another's page gets a link to it.
install(CODE "
  set(mandir \"${CMAKE_INSTALL_MANDIR}\")
  if(NOT IS_ABSOLUTE \"\${mandir}\")
    set(mandir \"\${CMAKE_INSTALL_PREFIX}/\${mandir}\")
  endif()
  set(man1 \"\$ENV{DESTDIR}\${mandir}/man1\")
  foreach(page ${HIDCTL_MAN_PAGES})
    if(EXISTS \"\${man1}/\${page}.1\")
      execute_process(COMMAND gzip -9nf \"\${man1}/\${page}.1\" RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR \"gzip -9nf \${man1}/\${page}.1 failed: \${result}\")
      endif()
    endif()
  endforeach()
  foreach(link ${HIDCTL_MAN_LINKS})
    string(REPLACE = \";\" names \${link})
    list(GET names 0 name)
    list(GET names 1 target)
    file(CREATE_LINK \${target}.1.gz \"\${man1}/\${name}.1.gz\" SYMBOLIC)
  endforeach()" COMPONENT runtime)

# Debian packages, one per component: libhidctl0 (lib), hidctl (runtime), hidctl-dev (dev) and
# python3-hidctl (python), each binary stripped with its debug symbols in a -dbgsym package
# (.ddeb, /usr/lib/debug/.build-id), Depends from dpkg-shlibdeps. tools/ci.d/42-lintian.sh runs
# lintian on them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hidctl)
set(CPACK_PACKAGE_VENDOR hidctl)
# The Maintainer field. Replaces the earlier default, which lintian refuses (bogus-mail-host).
if(HIDCTL_PACKAGE_CONTACT STREQUAL "hidctl maintainers <hidctl@localhost>")
  unset(HIDCTL_PACKAGE_CONTACT CACHE)
endif()
set(HIDCTL_PACKAGE_CONTACT "hidctl maintainers <hidctl-maintainers@example.org>" CACHE STRING
  "Maintainer field of the Debian packages (Name <address>)")
set(CPACK_PACKAGE_CONTACT "${HIDCTL_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib runtime dev)
if(TARGET _native)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The Debian revision comes from the top entry of packaging/debian/changelog, which must be
# for this version: cpack refuses to build packages whose changelog is behind
# (packaging/cpack_checks.cmake).
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog HIDCTL_CHANGELOG_TOP LIMIT_COUNT 1)
set(CPACK_HIDCTL_CHANGELOG_PROBLEM "")
if(HIDCTL_CHANGELOG_TOP MATCHES "^hidctl \\(([^ )]+)-([^- )]+)\\) ")
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    set(CPACK_HIDCTL_CHANGELOG_PROBLEM "the top entry of packaging/debian/changelog is for "
      "${CMAKE_MATCH_1}, not ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}-1")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_HIDCTL_CHANGELOG_PROBLEM "the first line of packaging/debian/changelog is not "
    "\"hidctl (VERSION-REVISION) DISTRIBUTION; urgency=...\"")
endif()
string(JOIN "" CPACK_HIDCTL_CHANGELOG_PROBLEM ${CPACK_HIDCTL_CHANGELOG_PROBLEM})
if(CPACK_HIDCTL_CHANGELOG_PROBLEM)
  message(WARNING "Debian packages: ${CPACK_HIDCTL_CHANGELOG_PROBLEM}; cpack will refuse to build them")
endif()

# Each package's /usr/share/doc/PACKAGE: the copyright file and the changelog. Only in the
# packages (and an install of one component): a plain install leaves them out.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  ${PROJECT_BINARY_DIR}/packaging/debian/changelog COPYONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/debian/changelog.Debian.gz RESULT_VARIABLE HIDCTL_GZIP_RESULT)
if(NOT HIDCTL_GZIP_RESULT EQUAL 0)
  message(FATAL_ERROR "gzip failed on packaging/debian/changelog: ${HIDCTL_GZIP_RESULT}")
endif()
set(HIDCTL_DEB_PACKAGES lib=libhidctl${PROJECT_VERSION_MAJOR} runtime=hidctl dev=hidctl-dev)
if(TARGET _native)
  list(APPEND HIDCTL_DEB_PACKAGES python=python3-hidctl)
endif()
foreach(entry IN LISTS HIDCTL_DEB_PACKAGES)
  string(REPLACE = ";" names ${entry})
  list(GET names 0 component)
  list(GET names 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
    ${PROJECT_BINARY_DIR}/packaging/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each package's staging folder; hidctl's programs link libraries that
# are staged beside it, in libhidctl0's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../lib/usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debug_packages.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_checks.cmake)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file, so that packages built against libhidctl.so.0 get their dependency on
# libhidctl0.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS udev)
# The ldconfig trigger refreshes the linker cache; the package's own postinst (the lock folder)
# and postrm replace the ones CPack would write with an ldconfig call.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libhidctl0/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/libhidctl0/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/libhidctl0/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "wireshark | tshark")
# hidctl serve's page plots with Debian's Chart.js (served as /static/chart.min.js).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libjs-chart.js")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# hidctl.pc and hidctlConfig.cmake resolve hidapi-${HIDCTL_HIDAPI} through pkg-config.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libhidapi-dev, pkgconf | pkg-config")
# The first line of each is the package summary; lintian wants the others at most 80 long.
set(CPACK_DEBIAN_LIB_DESCRIPTION "control library for the 0451:6401 USB HID device
libhidctl.so.0, the library that speaks the device's command and reply protocol
over hidapi, and libhidctl-sim.so.0, the same API over an emulated device; the
udev rule that gives the user logged in at the seat access to the device (its
hidraw and USB nodes), and the lock folder that keeps two programs from using
one device at once.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "command-line tool for the 0451:6401 USB HID device
hidctl sends every command of the device from the shell (text or JSON, tables,
profiles, several units at once); hidctl-test runs the library's fixed test.
With no device attached, hidctl-sim and hidctl-test-sim run against the device
emulator, and hidctl-sim-device serves it as a kernel HID device through
/dev/uhid. hidctl serve is a rack console: a web page, an HTTP API and
Prometheus metrics for every attached unit, with a systemd service. Also a
Wireshark dissector for the device's reports.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the hidctl control library
C/C++ headers under /usr/include/hidctl, libhidctl.so, libhidctl.a and
libhidctl-sim.so, the CMake package (find_package(hidctl): hidctl::hidctl,
hidctl::hidctl_static, hidctl::hidctl_sim) and hidctl.pc, hidctl-sim.pc for
pkg-config.")
# python3-hidctl: the Python package (python/), for Debian's python3 of the build. Its
# modules carry the library's code; libhidctl0 brings the udev rule and the lock folder.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${HIDCTL_PYTHON_VERSION}~), python3 (<< ${HIDCTL_PYTHON_NEXT})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "libhidctl${PROJECT_VERSION_MAJOR}, udev, python3-pytest")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/python/debian/postinst ${PROJECT_SOURCE_DIR}/python/debian/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python package for the 0451:6401 USB HID device
The hidctl module: every command of the hidctl library as a method, errors as
exceptions, the library's messages in logging, a wire trace, and the device
emulator in the same process (hidctl.open(sim=True)) with a pytest fixture for
test suites (hidctl.testing).")
include(CPack)
cpack_add_component(lib REQUIRED DISPLAY_NAME "hidctl library")
cpack_add_component(runtime DEPENDS lib DISPLAY_NAME "hidctl programs")
cpack_add_component(dev DEPENDS lib DISPLAY_NAME "hidctl development files")
if(TARGET _native)
  cpack_add_component(python DISPLAY_NAME "hidctl Python package")
endif()

# Last of the install: the dynamic linker's cache, so that the programs find libhidctl.so.0
# right away. Run as root when the libraries went to a folder the linker searches (/usr/lib,
# /usr/local/lib, ...); said otherwise. A staging install (DESTDIR, cpack) is left alone.
install(CODE "
  set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
  if(NOT IS_ABSOLUTE \"\${libdir}\")
    set(libdir \"\${CMAKE_INSTALL_PREFIX}/\${libdir}\")
  endif()
  find_program(HIDCTL_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND HIDCTL_LDCONFIG)
    execute_process(COMMAND \${HIDCTL_LDCONFIG} -v -N -X OUTPUT_VARIABLE scanned ERROR_QUIET)
    string(REGEX MATCHALL \"(^|\\n)/[^:\\n]*\" dirs \"\${scanned}\")
    get_filename_component(real \"\${libdir}\" REALPATH)
    set(searched OFF)
    foreach(dir IN LISTS dirs)
      string(STRIP \"\${dir}\" dir)
      get_filename_component(dir \"\${dir}\" REALPATH)
      if(dir STREQUAL real)
        set(searched ON)
      endif()
    endforeach()
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(searched AND uid STREQUAL 0)
      execute_process(COMMAND \${HIDCTL_LDCONFIG} RESULT_VARIABLE result)
      if(result EQUAL 0)
        message(STATUS \"ldconfig: the linker cache has libhidctl.so.0 in \${libdir}\")
      else()
        message(WARNING \"ldconfig failed (\${result}): programs may not find libhidctl.so.0 in \${libdir}\")
      endif()
    elseif(searched)
      message(NOTICE \"hidctl: run 'sudo ldconfig' so that programs find libhidctl.so.0 in \${libdir}\")
    endif()
  endif()" COMPONENT lib)
