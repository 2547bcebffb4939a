# Configures a build with the given sanitizer in BUILD_DIR, builds a test
# program there (TARGET, default the daily-log tests; PROGRAM its path in
# BUILD_DIR, default bin/TARGET) and runs it, with FILTER as its gtest
# filter when given; fails on any finding.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DGENERATOR=Ninja -DSANITIZER=thread
#         [-DTARGET=... -DPROGRAM=... -DFILTER=...] -P run_sanitized.cmake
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

if(NOT TARGET)
  set(TARGET daily_log_sanitized)
endif()
if(NOT PROGRAM)
  set(PROGRAM bin/${TARGET})
endif()
set(arguments)
if(FILTER)
  set(arguments --gtest_filter=${FILTER})
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET} --parallel 2
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "building ${TARGET} with the ${SANITIZER} sanitizer failed:\n${output}")
endif()

set(ENV{TSAN_OPTIONS} "halt_on_error=1 second_deadlock_stack=1")
set(ENV{ASAN_OPTIONS} "halt_on_error=1 detect_leaks=1")
execute_process(
  COMMAND ${BUILD_DIR}/${PROGRAM} ${arguments}
  RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "${TARGET} failed under the ${SANITIZER} sanitizer")
endif()
