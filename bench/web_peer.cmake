# The example page through the system's front and engine against nginx in
# front of a FastCGI responder in C over libfcgi (web_peer_fcgi), the same
# keep-alive load on both at 1, 8 and 32 connections, free and on one CPU;
# the engine's writes per reply and the HTTP log at the front's peak.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TQ_SQLITE_PEER REQUIRED IMPORTED_TARGET sqlite3)
find_path(TQ_FCGI_INCLUDE fcgiapp.h REQUIRED)
find_library(TQ_FCGI_LIBRARY fcgi REQUIRED)
find_program(TQ_NGINX nginx PATHS /usr/sbin REQUIRED)
add_executable(web_peer_fcgi ${CMAKE_CURRENT_SOURCE_DIR}/web_peer_fcgi.c)
target_include_directories(web_peer_fcgi PRIVATE ${TQ_FCGI_INCLUDE})
target_link_libraries(web_peer_fcgi PRIVATE ${TQ_FCGI_LIBRARY} pthread)
set_target_properties(web_peer_fcgi PROPERTIES EXCLUDE_FROM_ALL ON)
tq_bench(bench_web_peer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_peer_bench.cpp
         LINKS webfrontparts PkgConfig::TQ_SQLITE_PEER pthread)
target_compile_definitions(bench_web_peer PRIVATE
  TQ_PEER_DIR="${CMAKE_BINARY_DIR}/bench-peer"
  TQ_PEER_START="${CMAKE_CURRENT_SOURCE_DIR}/web_peer_start.sh"
  TQ_PEER_STOP="${CMAKE_CURRENT_SOURCE_DIR}/web_peer_stop.sh"
  TQ_PEER_ROOT="${TQ_BUILD_ROOT}"
  TQ_PEER_BIN="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
  TQ_PEER_FCGI="$<TARGET_FILE:web_peer_fcgi>"
  TQ_PEER_NGINX="${TQ_NGINX}")
add_dependencies(bench_web_peer web_peer_fcgi tqhost tqwebfront regeditor binder contextmod dirsvc threadmod eventmod
                 eventlog natlang connect webconnector tmplconvertlib tqhello)
if(TARGET example)
  add_dependencies(bench_web_peer example)
endif()
