# Charset conversion: UTF-8 to and from Shift_JIS, GBK and windows-1252 through
# NLS_ConvertBuffer and a reused EncodingConverter, against glibc iconv(3) and
# ICU's ucnv_convertEx, on pinned texts of about 4 MB.
find_package(ICU REQUIRED COMPONENTS uc)
tq_bench(bench_charconv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/charconv_bench.cpp LINKS charconv ICU::uc)
target_compile_definitions(bench_charconv PRIVATE TQ_BENCH_ROOT="${TQ_BUILD_ROOT}")
add_dependencies(bench_charconv jpconv cjkconv sbconv)
