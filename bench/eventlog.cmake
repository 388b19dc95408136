# Event-log lines to a text file from four writer threads, against spdlog's
# asynchronous file logger writing the same lines.  The log's store and NLS
# module are the stand-ins of the tests (tests/support/core).
find_package(spdlog REQUIRED)
tq_bench(bench_eventlog
         SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/eventlog_bench.cpp
         LINKS tqtestsupport corebase spdlog::spdlog ${CMAKE_DL_LIBS})
target_compile_definitions(bench_eventlog PRIVATE TQ_BENCH_ROOT="${TQ_BUILD_ROOT}")
add_dependencies(bench_eventlog eventlog contextmod threadmod eventmod)
