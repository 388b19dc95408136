# One co-located bean call with a 256-byte argument echoed back: a Java stub
# and skeleton through libjvbeanwire's natives against the same call from
# C++ to a C++ dispatcher through the skeleton manager (the floor).  The
# test module of bridge and security fakes is built here when the tests are
# off.
if(NOT TARGET tqtestbeans)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/beans/testmodule ${CMAKE_BINARY_DIR}/bench-testmodule)
endif()
# The Java kit and the fakes of the test-support libraries (which capture
# standard output through gtest).
tq_bench(bench_jv_beancall SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jv_beancall_bench.cpp
         LINKS tqtestsupport_java natlang nmi charconv corebase ${CMAKE_DL_LIBS} pthread)
target_include_directories(bench_jv_beancall PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/beans/testmodule
                           ${CMAKE_SOURCE_DIR}/java/util ${CMAKE_SOURCE_DIR}/java/ebfp)
target_compile_definitions(bench_jv_beancall PRIVATE TQ_BENCH_LIBDIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(bench_jv_beancall jvbeanwire jvbase binder contextmod dirsvc threadmod eventmod beancore beanwire
                 tqtestbeans natlang)
