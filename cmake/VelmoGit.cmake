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

# velmo_build_date(DATE_VAR)
# The build date as "YYYY-MM-DDTHH:MM:SSZ" (UTC): the time of the commit the
# tree was configured from, so that building an unchanged tree again writes
# the same build facts and rebuilds nothing. Without git, the time of the
# first configure run of this build folder (kept in the cache), or
# SOURCE_DATE_EPOCH when that is set.
function(velmo_build_date date_var)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%ct HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE result
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(result EQUAL 0 AND epoch MATCHES "^[0-9]+$")
      # string(TIMESTAMP) reads a fixed time from SOURCE_DATE_EPOCH.
      set(saved "$ENV{SOURCE_DATE_EPOCH}")
      set(ENV{SOURCE_DATE_EPOCH} ${epoch})
      string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
      set(ENV{SOURCE_DATE_EPOCH} "${saved}")
      set(${date_var} ${date} PARENT_SCOPE)
      return()
    endif()
  endif()
  if(NOT VELMO_CONFIGURE_DATE)
    string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
    set(VELMO_CONFIGURE_DATE ${date} CACHE INTERNAL "The first configure run's time")
  endif()
  set(${date_var} ${VELMO_CONFIGURE_DATE} PARENT_SCOPE)
endfunction()
