# Message formatting: the NLS module's FormatMsg against icu::MessageFormat
# (prepared once, and built per call), results as UTF-8 strings.
find_package(ICU REQUIRED COMPONENTS uc i18n)
tq_bench(bench_msgformat SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msgformat_bench.cpp
         LINKS natlang ICU::i18n ICU::uc)
