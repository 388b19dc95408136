# Connection round trips against a plain TCP echo of the same bytes.
tq_bench(bench_conn_roundtrip SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/conn_roundtrip_bench.cpp
         LINKS connect_internal tqenginecrypt ${CMAKE_DL_LIBS} pthread)
add_dependencies(bench_conn_roundtrip threadmod eventmod)
