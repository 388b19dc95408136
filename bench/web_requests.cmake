# Web requests over HTTP: a 2 KB page from the Result component AppResult
# through tqwebfront and an engine (tqhost with the connection module and
# the web connector), against a floor: a libmicrohttpd server in the
# benchmark with the front's limits (thread per connection,
# web_requests_mhd.h) answering the same page from memory.
# Keep-alive libcurl clients, 1 and 8 at once.  The release tree builds the
# test components here when the tests are off.
if(NOT TARGET tqtestapplogic)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/applogic ${CMAKE_BINARY_DIR}/bench-applogic)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(TQ_CURL_BENCH REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TQ_MHD_BENCH REQUIRED IMPORTED_TARGET libmicrohttpd)
tq_bench(bench_web_requests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_requests_bench.cpp
         LINKS webfrontparts PkgConfig::TQ_CURL_BENCH PkgConfig::TQ_MHD_BENCH pthread)
target_compile_definitions(bench_web_requests PRIVATE
  TQ_BENCH_WEB_DIR="${CMAKE_BINARY_DIR}/bench-web"
  TQ_BENCH_WEB_START="${CMAKE_SOURCE_DIR}/tests/web/web-start.sh"
  TQ_BENCH_WEB_STOP="${CMAKE_SOURCE_DIR}/tests/web/web-stop.sh"
  TQ_BENCH_LIBDIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  TQ_BENCH_ODB="${CMAKE_BINARY_DIR}/root/odb"
  TQ_BENCH_TQHOST="$<TARGET_FILE:tqhost>"
  TQ_BENCH_TQWEBFRONT="$<TARGET_FILE:tqwebfront>"
  TQ_BENCH_CMAKE="${CMAKE_COMMAND}"
  TQ_BENCH_REGDAT="${CMAKE_SOURCE_DIR}/cmake/regdat.cmake")
add_dependencies(bench_web_requests tqhost tqwebfront binder contextmod dirsvc threadmod eventmod eventlog natlang
                 connect webconnector tqtestapplogic tmplconvertlib)
