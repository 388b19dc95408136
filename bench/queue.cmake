# Message-queue hand-off between two threads against a std::mutex and
# std::condition_variable queue.
tq_bench(bench_queue SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/queue_bench.cpp LINKS corebase ${CMAKE_DL_LIBS})
add_dependencies(bench_queue contextmod threadmod eventmod)
