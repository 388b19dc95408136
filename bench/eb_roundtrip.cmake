# One stateful bean call from engine 1 (this process) to engine 2 (a tqhost
# of its own, both on 127.0.0.1) against a plain TCP echo of the same bytes.
# Both engines load the test module of bridge and security fakes; the
# release tree builds it here when the tests are off.
if(NOT TARGET tqtestbeans)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/beans/testmodule ${CMAKE_BINARY_DIR}/bench-testmodule)
endif()
tq_bench(bench_eb_roundtrip SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/eb_roundtrip_bench.cpp
         LINKS twoengines tqtestsupport_beans tqengine corebase pthread)
target_include_directories(bench_eb_roundtrip PRIVATE ${CMAKE_SOURCE_DIR}/java/types)
target_compile_definitions(bench_eb_roundtrip PRIVATE TQ_BENCH_LIBDIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
                           TQ_BENCH_ODB="${CMAKE_BINARY_DIR}/root/odb"
                           TQ_BENCH_TQHOST="$<TARGET_FILE:tqhost>")
add_dependencies(bench_eb_roundtrip tqhost binder contextmod dirsvc threadmod eventmod beancore beanwire tqtestbeans)
