# hidctl/device.hpp, the C++ class hidctl::Device over the C library, written at build time
# by catalogue/generate_cpp.py from device.hpp.in and the catalogue of commands into
# ${PROJECT_BINARY_DIR}/include/hidctl (target hidctl_device_hpp), and installed beside the C
# headers: consumers include <hidctl/device.hpp> and link hidctl::hidctl (or hidctl::hidctl_sim).
# Included by packaging/install.cmake. The tests (tests/CMakeLists.txt) take the header from
# ${PROJECT_BINARY_DIR}/include.

find_package(Python3 3.11 COMPONENTS Interpreter)
if(NOT Python3_FOUND)
  message(WARNING "hidctl/device.hpp is not written: its generator needs python3 3.11 or "
    "later, which was not found (apt-get install python3)")
  return()
endif()

set(HIDCTL_DEVICE_HPP ${PROJECT_BINARY_DIR}/include/hidctl/device.hpp)
add_custom_command(OUTPUT ${HIDCTL_DEVICE_HPP}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/catalogue/generate_cpp.py
          --source ${PROJECT_SOURCE_DIR} --template ${CMAKE_CURRENT_LIST_DIR}/device.hpp.in
          --out ${HIDCTL_DEVICE_HPP}
  DEPENDS ${PROJECT_SOURCE_DIR}/catalogue/generate_cpp.py ${CMAKE_CURRENT_LIST_DIR}/device.hpp.in
          ${PROJECT_SOURCE_DIR}/python/generate.py ${PROJECT_SOURCE_DIR}/catalogue/commands.toml
          ${PROJECT_SOURCE_DIR}/catalogue/catalogue.py ${PROJECT_SOURCE_DIR}/link/link.h
          ${PROJECT_SOURCE_DIR}/commands/commands.h ${PROJECT_SOURCE_DIR}/download/download.h
          ${PROJECT_SOURCE_DIR}/tables/tables.h
  COMMENT "Writing hidctl/device.hpp from the catalogue"
  VERBATIM)
add_custom_target(hidctl_device_hpp ALL DEPENDS ${HIDCTL_DEVICE_HPP})

install(FILES ${HIDCTL_DEVICE_HPP} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hidctl COMPONENT dev)
