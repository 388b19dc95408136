# IsPermitted on a list of 1,000 user entries against a std::unordered_map
# keyed by principal identifier and permission name under a shared_mutex.
tq_bench(bench_acl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acl_bench.cpp
         $<TARGET_OBJECTS:tq_modentry_core>
         LINKS aclentry aclparts corebase)
target_include_directories(bench_acl PRIVATE ${CMAKE_SOURCE_DIR}/core/acl)
