tq_bench(bench_hash SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hash_bench.cpp LINKS commonrt)
