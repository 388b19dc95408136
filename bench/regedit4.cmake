# regcmd -load of a REGEDIT4 file of 100,000 values into an empty store,
# against a plain loader doing the same work.
if(TARGET tqregparts)
  tq_bench(bench_regedit4 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/regedit4_bench.cpp LINKS tqregparts)
endif()
