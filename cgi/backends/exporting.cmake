# Export tasks and PTZ: included by cgi/backends/CMakeLists.txt.
#
# service_http: the client layer of the system's own HTTP services (JSON
# envelope, transport and status checks). No Qt, no request report: the
# export service links it too.
# cgi_exporting: WebCgiGate's export-service client, the archive export front
# and the PTZ client (JSON-RPC 2.0 over HTTPS).

set(_exporting_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(service_http STATIC ${_exporting_dir}/service_http_client.cpp)
target_include_directories(service_http PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(service_http
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::HTTPLIB)

# What the export client was built from (BuildInfo).
set(VELMO_BUILD_COMMIT "0000000000000000000000000000000000000000")
set(VELMO_BUILD_BRANCH "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE _git_result
    OUTPUT_VARIABLE _git_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_git_result EQUAL 0 AND _git_commit MATCHES "^[0-9a-f]+$")
    set(VELMO_BUILD_COMMIT ${_git_commit})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE _git_result
    OUTPUT_VARIABLE _git_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_git_result EQUAL 0 AND NOT _git_branch STREQUAL "")
    string(REGEX REPLACE "[^A-Za-z0-9._/-]" "_" VELMO_BUILD_BRANCH "${_git_branch}")
  endif()
endif()
set(VELMO_BUILD_NAME "KMTR")
set(VELMO_BUILD_CONFIG "${CMAKE_BUILD_TYPE}")
set(VELMO_BUILD_NUMBER "$ENV{VELMO_BUILD_NUMBER}")
if(NOT VELMO_BUILD_NUMBER MATCHES "^[0-9]+$")
  set(VELMO_BUILD_NUMBER "0")
endif()
string(TIMESTAMP VELMO_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${_exporting_dir}/archive_export_build_values.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/exporting_generated/archive_export_build_values.h @ONLY)

add_library(cgi_exporting STATIC
  ${_exporting_dir}/export_client.cpp
  ${_exporting_dir}/archive_export_build_info.cpp
  ${_exporting_dir}/archive_export.cpp
  ${_exporting_dir}/archive_export.h
  ${_exporting_dir}/json_rpc_message.cpp
  ${_exporting_dir}/json_rpc_client.cpp
  ${_exporting_dir}/ptz_client.cpp
  ${_exporting_dir}/ptz_client.h)
set_target_properties(cgi_exporting PROPERTIES AUTOMOC ON)
target_include_directories(cgi_exporting
  PUBLIC ${CMAKE_SOURCE_DIR}
  PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/exporting_generated)
# cgi_model (request report, connection settings, time conversions) is
# defined by cgi/CMakeLists.txt.
target_link_libraries(cgi_exporting
  PUBLIC service_http cgi_model common platform_qt Qt5::Core Qt5::Network Boost::headers)

velmo_add_test(service_http_tests
  SOURCES ${_exporting_dir}/backends_test_main.cpp
          ${_exporting_dir}/service_http_client_test.cpp
  LIBS service_http simulator_support)

velmo_add_test(cgi_exporting_tests
  SOURCES ${_exporting_dir}/backends_test_main.cpp
          ${_exporting_dir}/export_client_test.cpp
          ${_exporting_dir}/archive_export_test.cpp
          ${_exporting_dir}/json_rpc_client_test.cpp
          ${_exporting_dir}/ptz_client_test.cpp
  LIBS cgi_exporting simulator_support)
