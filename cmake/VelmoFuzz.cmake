# libFuzzer targets for the parsers that read outside input (tests/fuzz/).
#
# VELMO_FUZZ=ON (clang only) builds them, with every library instrumented
# for coverage; CI and `make fuzz` use their own build folder (build-fuzz)
# and build only the target fuzz_targets. Without VELMO_FUZZ the function
# below does nothing, so the ordinary builds carry no fuzz target.
option(VELMO_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(VELMO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzz_targets)
endif()

set(VELMO_FUZZ_RUNNER ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz_target.sh)

# velmo_add_fuzz_target(NAME SOURCES src... LIBS lib... CORPUS dir)
# One libFuzzer program (its sources define LLVMFuzzerTestOneInput) and one
# ctest entry, labelled "fuzz", that runs it from the seed corpus `dir` for
# a bounded number of inputs (VELMO_FUZZ_RUNS, default 20000) or, with
# VELMO_FUZZ_SECONDS set, for that many seconds. New inputs and findings go
# to the build folder, never into the seed corpus.
function(velmo_add_fuzz_target name)
  if(NOT VELMO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS OR NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "velmo_add_fuzz_target(${name}): CORPUS must name a folder of seeds")
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} velmo_warnings)
  velmo_export_headers(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name})
  add_test(NAME ${name}
    COMMAND ${VELMO_FUZZ_RUNNER} $<TARGET_FILE:${name}> ${F_CORPUS}
            ${CMAKE_BINARY_DIR}/fuzz/${name}.work)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 3600)
endfunction()
