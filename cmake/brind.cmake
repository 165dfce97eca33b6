# brind_module(NAME DEPS...): one static library per folder of src/, built from every .cpp in it.
function(brind_module name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(brind_${name} STATIC ${_srcs})
  target_include_directories(brind_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brind_${name} PUBLIC ${ARGN})
  # C sources (the generated resource bundle) must not see the C++ precompiled header.
  target_precompile_headers(brind_${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch.hpp>")
endfunction()

# brind_test(MODULE [GUI] [NOT_DISCOVERED FILTER] DEPS...): the test executable of one module,
# from every .cpp in tests/<module>. GUI tests drive GTK and WebKit, which keep global
# allocations for the life of the process, so leak checking is off for them. Tests matching
# the gtest FILTER are left out of the discovered entries: the module registers their runs
# itself (the keyring tests, inside scripts/test_keyring).
function(brind_test name)
  set(_gui OFF)
  set(_deps ${ARGN})
  if(_deps AND "${ARGV1}" STREQUAL "GUI")
    set(_gui ON)
    list(REMOVE_AT _deps 0)
  endif()
  set(_filter)
  list(FIND _deps NOT_DISCOVERED _at)
  if(NOT _at EQUAL -1)
    math(EXPR _next "${_at} + 1")
    list(GET _deps ${_next} _excluded)
    list(REMOVE_AT _deps ${_next} ${_at})
    set(_filter TEST_FILTER "-${_excluded}")
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_srcs})
  target_link_libraries(test_${name} PRIVATE brind_${name} ${_deps} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    BRIND_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    BRIND_BINARY_DIR="${PROJECT_BINARY_DIR}"
    BRIND_SHARED_TESTDATA="${PROJECT_SOURCE_DIR}/../shared/testdata")
  target_precompile_headers(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp <gtest/gtest.h>)
  if(_gui)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 ${_filter}
      PROPERTIES TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  else()
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 ${_filter} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
