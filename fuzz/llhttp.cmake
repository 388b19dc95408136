# llhttp, the HTTP parser of Debian's node-llhttp (C sources under
# /usr/share/llhttp), as a static library for the web front's differential
# checks only; nothing shipped links it.  Users test for the target
# tq_llhttp.
include_guard(GLOBAL)
find_path(TQ_LLHTTP_SOURCES NAMES llhttp.c PATHS /usr/share/llhttp NO_DEFAULT_PATH)
find_path(TQ_LLHTTP_INCLUDE NAMES llhttp.h PATHS /usr/share/include/llhttp NO_DEFAULT_PATH)
if(TQ_LLHTTP_SOURCES AND TQ_LLHTTP_INCLUDE AND EXISTS ${TQ_LLHTTP_SOURCES}/api.c AND EXISTS ${TQ_LLHTTP_SOURCES}/http.c)
  add_library(tq_llhttp STATIC ${TQ_LLHTTP_SOURCES}/llhttp.c ${TQ_LLHTTP_SOURCES}/api.c
                               ${TQ_LLHTTP_SOURCES}/http.c)
  target_include_directories(tq_llhttp PUBLIC ${TQ_LLHTTP_INCLUDE})
  # Generated code of another project: its warnings are not ours to mend.
  target_compile_options(tq_llhttp PRIVATE -w)
else()
  message(STATUS "llhttp sources not found (node-llhttp): the web front's differential checks are skipped")
endif()
