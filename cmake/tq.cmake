# Helpers shared by every folder of the tree.
#
# tq_library(<target> OUTPUT <name> SOURCES ... [LINKS ...] [PRIVATE_LINKS ...] [HOST_RESOLVED])
#   A shared library built with hidden visibility; only names marked TQ_EXPORT
#   leave it.  OUTPUT is the deliverable's name without "lib" and ".so".
#   HOST_RESOLVED: some of its references are left for the host process to
#   resolve at load time (no --no-undefined).
#
# tq_module(<target> OUTPUT <name> SOURCES ... [LINKS ...] [ENTRY full|factory|none] [HOST_CORE])
#   A module library: a shared object that the binder opens by file name.  It
#   gets its own copy of the module-library entry layer (class-factory lookup,
#   lock counter, DllCanUnloadNow).  ENTRY chooses which lookup entry points it
#   exports (DllGetClassObject and TQDllGetClassFactory): "full", the default,
#   both from the class table; "factory" TQDllGetClassFactory alone; "none"
#   for a library that writes its own (libbeanwire, core/ebfp/fpentry.cpp).  HOST_CORE: the library does not
#   link libcorebase but reaches it through the host process (the store
#   module, which libcorebase itself links).
#
# tq_objects(<target> SOURCES ... [LINKS ...])
#   A folder's classes built once as position-independent objects with
#   hidden visibility, for its module library and for the tests, fuzz targets
#   and benchmarks that link them.  include/ and LINKS pass on to whatever
#   links them; the folder's own headers do not (a user that needs them names
#   the folder).
#
# tq_classes(<target> "<clsid>|<name>" ...)
#   Declares the classes the module library <target> serves, each named
#   here once, its identifier in the braced text of its row in
#   include/tqiids.def (checked, cmake/tqclsid.cmake): the install root's registry file and the build's class list
#   (generated/tqclasses.txt beside the library folder, one
#   "<clsid>|<name>|<library>" a line, read by the tests and scripts that lay
#   out install roots of their own) come from these.
#
# tq_host_modules(<clsid>... WEB <clsid>...)
#   The modules the host program tqhost loads, in order, each written here
#   once: those before WEB are the install root's (TQ_HOST_MODULES in the
#   caller's scope, for its registry file); a host that serves the web loads
#   the whole list, which the build writes as generated/tqhostmodules.txt
#   beside the class list, one "<clsid>|<name>|<library>" a line as the class
#   list has it, for the scripts and tests that start such a host.
#
# tq_test(<target> SOURCES ... [LINKS ...] LABELS ... [FIXTURES ...] [LOCKS ...]
#         [TIMEOUT seconds])
#   A GoogleTest executable registered with CTest, test by test.  FIXTURES
#   names CTest fixtures every one of its tests requires; LOCKS resources
#   that none of them shares with another test running at the same time.
#
# tq_fuzz(<target> SOURCES ... [LINKS ...])
#   A libFuzzer target, run for TQ_FUZZ_SECONDS from fuzz/corpus/<target>/ by CTest.

set(TQ_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")

function(tq_library target)
  cmake_parse_arguments(A "HOST_RESOLVED" "OUTPUT" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  if(A_OUTPUT)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT})
  endif()
  target_include_directories(${target} PUBLIC ${TQ_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE TQ_BUILDING_LIBRARY)
  if(NOT TQ_SANITIZE AND NOT TQ_TSAN AND NOT A_HOST_RESOLVED)
    # Under the sanitizers the runtime comes with the executable, so shared
    # objects legitimately leave its symbols undefined.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  if(A_LINKS)
    target_link_libraries(${target} PUBLIC ${A_LINKS})
  endif()
  if(A_PRIVATE_LINKS)
    target_link_libraries(${target} PRIVATE ${A_PRIVATE_LINKS})
  endif()
endfunction()

function(tq_module target)
  cmake_parse_arguments(A "HOST_CORE" "OUTPUT;ENTRY" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  if(NOT A_ENTRY)
    set(A_ENTRY full)
  endif()
  set(host)
  if(A_HOST_CORE)
    set(host HOST_RESOLVED)
  endif()
  tq_library(${target} OUTPUT ${A_OUTPUT} SOURCES ${A_SOURCES}
             LINKS ${A_LINKS} PRIVATE_LINKS ${A_PRIVATE_LINKS} ${host})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:tq_modentry_core>)
  if(A_ENTRY STREQUAL "full")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:tq_modentry_factory>
                                     $<TARGET_OBJECTS:tq_modentry_classobject>)
  elseif(A_ENTRY STREQUAL "factory")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:tq_modentry_factory>)
  elseif(NOT A_ENTRY STREQUAL "none")
    message(FATAL_ERROR "tq_module(${target}): unknown ENTRY ${A_ENTRY}")
  endif()
  if(A_HOST_CORE)
    # libcorebase's headers only; its symbols come from the host process.
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:corebase,INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(${target} PRIVATE corebase)
  endif()
  # Module libraries are opened with dlopen, never linked.
  set_target_properties(${target} PROPERTIES PREFIX "lib")
endfunction()

function(tq_objects target)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${target} OBJECT ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE TQ_BUILDING_LIBRARY)
  target_include_directories(${target} PUBLIC ${TQ_INCLUDE_DIR})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_LINKS)
    target_link_libraries(${target} PUBLIC ${A_LINKS})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/tqclsid.cmake)
file(GLOB tq_message_files ${CMAKE_SOURCE_DIR}/odb/en_US/*.properties)
tq_check_identifier_tables(${CMAKE_SOURCE_DIR}/include/tqiids.def ${tq_message_files})

function(tq_classes target)
  get_target_property(library ${target} OUTPUT_NAME)
  if(NOT library)
    set(library ${target})
  endif()
  set(files ${TQ_CLSID_FILES})
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/tests/" at)
  if(at EQUAL 0)
    file(GLOB own ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(APPEND files ${own})
  endif()
  foreach(class ${ARGN})
    string(REGEX REPLACE "\\|.*" "" clsid "${class}")
    tq_check_clsid("tq_classes(${target} \"${class}\")" "${clsid}" ${files})
    set_property(GLOBAL APPEND PROPERTY TQ_CLASS_TABLE "${class}|${library}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TQ_CLASS_TARGETS ${target})
endfunction()

# Writes the class list once every folder has declared its classes, and
# makes the registry file wait for the libraries it names.
function(tq_write_class_table)
  get_property(table GLOBAL PROPERTY TQ_CLASS_TABLE)
  get_property(targets GLOBAL PROPERTY TQ_CLASS_TARGETS)
  set(text "")
  foreach(entry ${table})
    string(APPEND text "${entry}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${TQ_CLASS_LIST} CONTENT "${text}" @ONLY)
  get_property(modules GLOBAL PROPERTY TQ_HOST_MODULE_LIST)
  set(text "")
  foreach(clsid ${modules})
    set(row "")
    foreach(entry ${table})
      string(FIND "${entry}" "${clsid}|" at)
      if(at EQUAL 0)
        set(row "${entry}")
        break()
      endif()
    endforeach()
    if(row STREQUAL "")
      message(FATAL_ERROR "the host module ${clsid} is no class the build declares (tq_classes)")
    endif()
    string(APPEND text "${row}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${TQ_HOST_MODULE_LIST} CONTENT "${text}" @ONLY)
  if(TARGET registry AND targets)
    add_dependencies(registry ${targets})
  endif()
endfunction()
set(TQ_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(TQ_CLASS_LIST ${TQ_GENERATED_DIR}/tqclasses.txt)
set(TQ_HOST_MODULE_LIST ${TQ_GENERATED_DIR}/tqhostmodules.txt)

function(tq_host_modules)
  cmake_parse_arguments(A "" "" "WEB" ${ARGN})
  set(TQ_HOST_MODULES ${A_UNPARSED_ARGUMENTS} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY TQ_HOST_MODULE_LIST ${A_UNPARSED_ARGUMENTS} ${A_WEB})
endfunction()
cmake_language(DEFER CALL tq_write_class_table)

function(tq_test target)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LINKS;LABELS;FIXTURES;LOCKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${TQ_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests/support/core)
  target_link_libraries(${target} PRIVATE ${A_LINKS} GTest::gtest GTest::gtest_main Threads::Threads)
  # The tests' environment comes through a launcher: a list-valued
  # ENVIRONMENT property reaches discovered tests with its first entry only.
  # AddressSanitizer's record of dynamic TLS (the blocks of a dlopened
  # library's thread_local variables) guesses the block's bounds from a glibc
  # header that this glibc no longer writes: a block that happens to start 16
  # bytes into a page gets garbage bounds, and the leak check at exit then
  # crashes scanning them ("Tracer caught signal 11").  Those blocks are heap
  # blocks reachable through the thread's TLS vector, so the leak check still
  # sees what they point to without the record.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR env
    "TQ_TEST_LIBDIR=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    "TQ_ROOTDIR=${TQ_TEST_ROOT}"
    "ASAN_OPTIONS=intercept_tls_get_addr=0"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp"
    "UBSAN_OPTIONS=print_stacktrace=1"
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
  set(props LABELS "${A_LABELS}")
  if(A_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  if(A_LOCKS)
    list(APPEND props RESOURCE_LOCK "${A_LOCKS}")
  endif()
  if(A_TIMEOUT)
    list(APPEND props TIMEOUT ${A_TIMEOUT})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props})
endfunction()

function(tq_fuzz target)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${TQ_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE ${A_LINKS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${target})
  add_test(NAME fuzz.${target}
    COMMAND ${CMAKE_COMMAND} -E env LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp
            sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${target}>' -max_total_time=${TQ_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=1 '${work}' '${corpus}'")
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
