# Deployment descriptors built and read through the meta-data manager, against
# the same store key opens and value reads done directly.
tq_bench(bench_eb_descriptor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/eb_descriptor_bench.cpp
         $<TARGET_OBJECTS:ebparts> $<TARGET_OBJECTS:tq_modentry_core> LINKS corebase ${CMAKE_DL_LIBS})
target_include_directories(bench_eb_descriptor PRIVATE ${CMAKE_SOURCE_DIR}/core/eb)
