# torvik_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>])
# Builds one GoogleTest program and registers its tests with CTest.
#
# Every test has a time limit of its own, so that a test that hangs fails by
# itself in minutes instead of holding the whole run, and every test belongs
# to the fixture torvik_hygiene, whose cleanup test runs after the last of
# them and fails when the run left shared objects or folders behind.
find_package(GTest REQUIRED)
include(GoogleTest)

set(TORVIK_TEST_TIMEOUT 300 CACHE STRING "Seconds one test may take before CTest stops it")

function(torvik_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # An empty ENVIRONMENT would swallow the next property name.
  set(properties TIMEOUT ${TORVIK_TEST_TIMEOUT} FIXTURES_REQUIRED torvik_hygiene)
  if(T_ENV)
    list(APPEND properties ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Registers a plain command as a test with the same time limit and fixture.
function(torvik_add_command_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${TORVIK_TEST_TIMEOUT} FIXTURES_REQUIRED torvik_hygiene)
endfunction()
