# Store value lookups through keys of a loaded registry file, against SQLite.
find_package(SQLite3 REQUIRED)
tq_bench(bench_gds SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gds_bench.cpp LINKS corebase SQLite::SQLite3)
