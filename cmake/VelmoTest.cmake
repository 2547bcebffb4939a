include(GoogleTest)

set(VELMO_GTEST_RUNNER ${CMAKE_SOURCE_DIR}/tests/support/run_gtest.sh)
# What runs a GoogleTest program for ctest: the runner, with the build and
# source folders in the environment.
set(VELMO_GTEST_COMMAND ${VELMO_GTEST_RUNNER} VELMO_BUILD_DIR=${CMAKE_BINARY_DIR}
    VELMO_SOURCE_DIR=${CMAKE_SOURCE_DIR})
# What runs an end-to-end test (velmo_add_e2e_test): a failed test's logs are
# kept under BUILD_DIR/e2e-logs.
set(VELMO_E2E_RUNNER ${CMAKE_SOURCE_DIR}/tests/support/run_e2e.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# What runs a test program in PID and mount namespaces of its own, for any
# user (tests/support/own_namespaces.sh).
set(VELMO_OWN_NAMESPACES ${VELMO_GTEST_COMMAND} ${CMAKE_SOURCE_DIR}/tests/support/own_namespaces.sh)

# velmo_add_test(NAME SOURCES src... LIBS lib... [LABELS l...] [OWN_NAMESPACES])
# One GoogleTest executable; each TEST becomes a ctest entry. OWN_NAMESPACES:
# the program runs (its discovery too) in PID and mount namespaces of its own.
function(velmo_add_test name)
  cmake_parse_arguments(T "OWN_NAMESPACES" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support_headers velmo_warnings GTest::gtest
                                        GTest::gtest_main Threads::Threads)
  # The headers of the test's own folder.
  velmo_export_headers(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Run through run_gtest.sh: a suite whose set-up failed is a failure, not
  # a skip (tests/support/never_skipped_check.py). It also sets the tests'
  # environment: a list in ENVIRONMENT would not survive the discovery's
  # property list.
  if(T_OWN_NAMESPACES)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${VELMO_OWN_NAMESPACES}")
  else()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${VELMO_GTEST_COMMAND}")
  endif()
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # NO_PRETTY_VALUES: a table's case is named by its index or its name
  # generator, never by a dump of its value, so every result line fits a
  # terminal.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

# velmo_add_e2e_test(NAME TIMEOUT seconds MODULES module... [LABELS l...])
# An end-to-end test: the Python unittest modules of the calling folder, run
# through the e2e runner with the build and source folders in the
# environment. Labelled e2e, and LABELS besides.
function(velmo_add_e2e_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "MODULES;LABELS" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${VELMO_E2E_RUNNER} ${name}
      ${Python3_EXECUTABLE} -m unittest -v ${T_MODULES}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "e2e;${T_LABELS}"
    ENVIRONMENT "VELMO_BUILD_DIR=${CMAKE_BINARY_DIR};VELMO_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()
