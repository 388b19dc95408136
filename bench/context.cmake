# Context lookups against std::unordered_map under std::shared_mutex, and
# log-line decoration against strftime and snprintf on every line.
tq_bench(bench_context SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/context_bench.cpp LINKS corebase ${CMAKE_DL_LIBS})
add_dependencies(bench_context contextmod)
