# The metrics' unit test (tests/serve/metrics_test.cpp), included by serve/CMakeLists.txt when
# the tests are built. It compiles serve/metrics.cpp itself and takes only HidLinkErrorName from
# the library. Debian's promtool (package prometheus), when found, checks the pages it makes.
include(GoogleTest)
find_package(Threads REQUIRED)
find_program(HIDCTL_PROMTOOL promtool)
add_executable(serve_metrics_test ${PROJECT_SOURCE_DIR}/tests/serve/metrics_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp)
target_include_directories(serve_metrics_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(serve_metrics_test PRIVATE hidctl GTest::gtest_main Threads::Threads hidctl_warnings)
set(_hidctl_promtool "")
if(HIDCTL_PROMTOOL)
  set(_hidctl_promtool ${HIDCTL_PROMTOOL})
endif()
gtest_discover_tests(serve_metrics_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX "serve."
                     PROPERTIES TIMEOUT 60 ENVIRONMENT "HIDCTL_PROMTOOL=${_hidctl_promtool}")
