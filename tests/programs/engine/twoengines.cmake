# The two-engine harness as a library, for the tests here and for the
# benchmarks (which include this file when the tests are off).
add_library(twoengines STATIC ${CMAKE_CURRENT_LIST_DIR}/twoengines.cpp)
target_include_directories(twoengines PUBLIC ${TQ_INCLUDE_DIR} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(twoengines PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/core)
target_link_libraries(twoengines PUBLIC tqengine corebase)
