# Template fill: a page with a header and a footer included, 40 values and a
# loop of 20 rows by 8 fields, through the template module against ctemplate
# and mstch (Debian libctemplate-dev, libmstch-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CTEMPLATE IMPORTED_TARGET libctemplate)
find_package(mstch QUIET)
if(TARGET tmplconvertlib AND CTEMPLATE_FOUND AND mstch_FOUND)
  tq_bench(bench_template SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/template_bench.cpp
           LINKS tmplconvertlib tmplagent corebase PkgConfig::CTEMPLATE mstch::mstch)
  target_compile_definitions(bench_template PRIVATE TQ_BENCH_TMPL_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tmplfill")
endif()
