# velmo_git_describe(COMMIT_VAR BRANCH_VAR)
# The commit the tree was configured from (40 hexadecimal digits, forty
# zeros without git) and its branch (characters outside [A-Za-z0-9._/-]
# replaced by "_"; "unknown" without git). For the build facts that modules
# report about themselves.
function(velmo_git_describe commit_var branch_var)
  set(commit "0000000000000000000000000000000000000000")
  set(branch "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE result
      OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(result EQUAL 0 AND text MATCHES "^[0-9a-f]+$")
      set(commit ${text})
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE result
      OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(result EQUAL 0 AND NOT text STREQUAL "")
      string(REGEX REPLACE "[^A-Za-z0-9._/-]" "_" branch "${text}")
    endif()
  endif()
  set(${commit_var} ${commit} PARENT_SCOPE)
  set(${branch_var} ${branch} PARENT_SCOPE)
endfunction()
