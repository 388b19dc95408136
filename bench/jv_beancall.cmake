# One co-located bean call with a 256-byte argument echoed back: a Java stub
# and skeleton through libjvbeanwire's natives against the same call from
# C++ to a C++ dispatcher through the skeleton manager (the floor).  The
# test module of bridge and security fakes is built here when the tests are
# off.
if(NOT TARGET tqtestbeans)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/beans/testmodule ${CMAKE_BINARY_DIR}/bench-testmodule)
endif()
# The test-support sources it shares capture standard output through gtest.
find_package(GTest REQUIRED)
set(TQ_JVCALL_SUPPORT java/javakit.cpp java/javakit_ebfp.cpp core/testsupport.cpp core/installroot.cpp core/javaboot.cpp core/fakes.cpp
    beans/beanfakes.cpp core/enginefakes.cpp)
list(TRANSFORM TQ_JVCALL_SUPPORT PREPEND ${CMAKE_SOURCE_DIR}/tests/support/)
tq_bench(bench_jv_beancall SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jv_beancall_bench.cpp ${TQ_JVCALL_SUPPORT}
         LINKS natlang nmi charconv corebase GTest::gtest ${CMAKE_DL_LIBS} pthread)
target_include_directories(bench_jv_beancall PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/core ${CMAKE_SOURCE_DIR}/tests/support/beans ${CMAKE_SOURCE_DIR}/tests/support/java
                           ${CMAKE_SOURCE_DIR}/tests/support/beans/testmodule ${CMAKE_SOURCE_DIR}/java/types
                           ${CMAKE_SOURCE_DIR}/java/util ${CMAKE_SOURCE_DIR}/java/ebfp)
target_compile_definitions(bench_jv_beancall PRIVATE TQ_BENCH_LIBDIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
                           TQ_TEST_CMAKE="${CMAKE_COMMAND}" TQ_TEST_REGDAT_SCRIPT="${CMAKE_SOURCE_DIR}/cmake/regdat.cmake")
add_dependencies(bench_jv_beancall jvbeanwire jvbase binder contextmod dirsvc threadmod eventmod beancore beanwire
                 tqtestbeans natlang)
