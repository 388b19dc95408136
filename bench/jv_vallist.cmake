# Typed values across the Java bridge: setValnative and getValnative of
# libjvbase through their entry stubs, against SetVal and GetVal on the C++
# value list.
tq_bench(bench_jv_vallist SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jv_vallist_bench.cpp
         $<TARGET_OBJECTS:jvframe>
         LINKS tqtestsupport_java natlang nmi charconv corebase ${CMAKE_DL_LIBS})
target_include_directories(bench_jv_vallist PRIVATE ${CMAKE_SOURCE_DIR}/java/types
                           ${CMAKE_SOURCE_DIR}/java/util)
target_compile_definitions(bench_jv_vallist PRIVATE TQ_BENCH_LIBDIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(bench_jv_vallist jvbase)
