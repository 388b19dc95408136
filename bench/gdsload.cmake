# Start-up of the store over a registry file of 100,000 values, against a
# plain parse of the same file into a hash map and the bare read of its bytes.
tq_bench(bench_gdsload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gdsload_bench.cpp LINKS corebase)
