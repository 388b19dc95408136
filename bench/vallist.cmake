# Value list build, marshal, unmarshal and read-back against msgpack-c.
find_package(msgpack REQUIRED)
tq_bench(bench_vallist SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vallist_bench.cpp LINKS corebase msgpackc)
