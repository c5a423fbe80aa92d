# torvik_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>])
# Builds one GoogleTest program and registers its tests with CTest.
#
# Every test has a time limit near its real need, so that a test that hangs
# fails by itself within seconds instead of holding the whole run: the
# default for tests that take a fraction of a second, more for the programs
# listed below, all scaled for builds with sanitizers, which run up to ten
# times slower. Every test belongs to the fixture torvik_hygiene, whose
# cleanup test runs after the last of them and fails when the run left shared
# objects or folders behind.
find_package(GTest REQUIRED)
include(GoogleTest)

set(TORVIK_TEST_TIMEOUT 5 CACHE STRING "Seconds a test may take unless its program is listed as slower")
if(TORVIK_SANITIZE OR TORVIK_TSAN)
  set(TORVIK_TEST_TIME_SCALE 10)
else()
  set(TORVIK_TEST_TIME_SCALE 1)
endif()

# Programs whose tests need longer, with the seconds each of their tests may
# take; the longest test of each takes about a fifth of that here.
set(TORVIK_TEST_TIMEOUTS
  engine_power_loss_test 60
  engine_process_death_test 60
  engine_reader_view_test 60
  engine_crash_safety_test 30
  engine_bulk_crash_test 30
  engine_table_crash_test 30
  app_main_form_test 30
  app_send_command_test 40
  app_bulk_send_form_test 20
  app_bulk_job_test 20
  net_bulk_delivery_test 20
  engine_lock_stress_test 20
  engine_lock_sharing_test 20
  engine_lock_delayed_commit_test 20
  engine_lock_processes_test 20
  engine_storage_fault_test 20
  engine_bad_file_test 20
  net_http_client_test 20
  net_fcm_sender_test 20
  app_system_settings_test 20
  app_window_titles_BIG5 20
  app_window_titles_UTF-8 20)

# The properties every test of program `name` gets, into `out`.
function(torvik_test_properties name out)
  set(seconds ${TORVIK_TEST_TIMEOUT})
  list(FIND TORVIK_TEST_TIMEOUTS ${name} at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET TORVIK_TEST_TIMEOUTS ${at} seconds)
  endif()
  math(EXPR seconds "${seconds} * ${TORVIK_TEST_TIME_SCALE}")
  set(${out} TIMEOUT ${seconds} FIXTURES_REQUIRED torvik_hygiene PARENT_SCOPE)
endfunction()

function(torvik_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  torvik_test_properties(${name} properties)
  # An empty ENVIRONMENT would swallow the next property name.
  if(T_ENV)
    list(APPEND properties ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Registers a plain command as a test with its time limit and the fixture.
function(torvik_add_command_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  torvik_test_properties(${name} properties)
  set_tests_properties(${name} PROPERTIES ${properties})
endfunction()
