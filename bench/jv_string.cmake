# Strings across the Java bridge: a 64-character text Java -> operating
# charset -> Java under UTF-8 and Shift_JIS, against ICU's ucnv_fromUChars
# and ucnv_toUChars.
find_package(ICU REQUIRED COMPONENTS uc)
tq_bench(bench_jv_string SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jv_string_bench.cpp
         $<TARGET_OBJECTS:jvframe>
         LINKS tqtestsupport_nls natlang nmi charconv corebase ICU::uc)
target_include_directories(bench_jv_string PRIVATE ${CMAKE_SOURCE_DIR}/java/types
                           ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(bench_jv_string PRIVATE TQ_BENCH_ROOT="${TQ_BUILD_ROOT}")
add_dependencies(bench_jv_string jpconv)
