# Directory-held principals (GetPrincipal and HasPrincipal through the
# principal module) against the same searches made with libldap directly,
# both on a throw-away 389 directory server started by the program.
find_library(TQ_BENCH_LDAP NAMES ldap REQUIRED)
find_library(TQ_BENCH_LBER NAMES lber REQUIRED)
tq_bench(bench_principal SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/principal_bench.cpp
         LINKS corebase ${TQ_BENCH_LDAP} ${TQ_BENCH_LBER} ${CMAKE_DL_LIBS})
target_compile_definitions(bench_principal PRIVATE
  TQ_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TQ_BENCH_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_principal registry principals binder contextmod dirsvc)
