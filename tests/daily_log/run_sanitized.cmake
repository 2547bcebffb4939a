# Configures a build with the given sanitizer in BUILD_DIR, builds the
# daily-log test program there and runs it; fails on any finding.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DGENERATOR=Ninja -DSANITIZER=thread
#         -P run_sanitized.cmake
foreach(required SOURCE_DIR BUILD_DIR GENERATOR SANITIZER)
  if(NOT ${required})
    message(FATAL_ERROR "run_sanitized.cmake: ${required} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_SANITIZE=${SANITIZER}
  OUTPUT_QUIET
  RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "configuring the ${SANITIZER} sanitizer build failed")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target daily_log_sanitized --parallel 2
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "building the ${SANITIZER} sanitizer tests failed:\n${output}")
endif()

set(ENV{TSAN_OPTIONS} "halt_on_error=1 second_deadlock_stack=1")
set(ENV{ASAN_OPTIONS} "halt_on_error=1 detect_leaks=1")
execute_process(
  COMMAND ${BUILD_DIR}/bin/daily_log_sanitized
  RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "the daily-log tests failed under the ${SANITIZER} sanitizer")
endif()
