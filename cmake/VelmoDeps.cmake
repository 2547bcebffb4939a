# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system program_options)
# Boost.Filesystem as its static archive in programs: one shared library
# less to find, map and relocate at every start (WebCgiGate starts once per
# request). Debian's archive is not position-independent, so shared
# libraries and modules keep the shared one.
find_library(VELMO_BOOST_FILESYSTEM_STATIC libboost_filesystem.a REQUIRED)
add_library(velmo_boost_filesystem INTERFACE)
target_link_libraries(velmo_boost_filesystem INTERFACE
  $<IF:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,${VELMO_BOOST_FILESYSTEM_STATIC},Boost::filesystem>)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Xml XmlPatterns)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

# Debian's cpp-httplib is a compiled library built with OpenSSL, zlib and
# brotli; its users must be compiled with the same definitions, or the class
# layouts differ. Take them from pkg-config.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_program(ICONV_FOUND iconv)
