# The configure-time checks of identifiers (cmake/tqclsid.cmake): a class
# identifier as include/tqiids.def writes it passes, in either case, and one
# with any single digit changed stops with a message that names where it was
# written; the table and the message databases as they are pass, and an
# interface index or a facility taken twice stops.  Run as
# cmake -DSOURCE=<tree> -P clsidcheck.cmake.
include(${SOURCE}/cmake/tqclsid.cmake)

if(DEFINED ID)
  tq_check_clsid("tq_classes(somemod \"${ID}|Some Module\")" "${ID}" ${TQ_CLSID_FILES})
  return()
endif()
if(DEFINED TABLES)
  string(REPLACE "@" ";" tables "${TABLES}")
  tq_check_identifier_tables(${tables})
  return()
endif()

# Runs this script with -D<what>=<value> (files apart by '@'), which must
# stop saying `says`.
function(stops what value says)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} "-D${what}=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${value} passed the check")
  endif()
  string(FIND "${err}" "${says}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${value}: the message does not say \"${says}\": ${err}")
  endif()
endfunction()

file(GLOB props ${SOURCE}/odb/en_US/*.properties)
tq_check_identifier_tables(${SOURCE}/include/tqiids.def ${props})
set(dir ${CMAKE_CURRENT_BINARY_DIR}/clsidcheck)
file(MAKE_DIRECTORY ${dir})
file(READ ${SOURCE}/include/tqiids.def table)
file(WRITE ${dir}/index.def "${table}TQ_IID(ITQModuleFoo, 0x0005)\n")
stops(TABLES ${dir}/index.def "IID_ITQModuleFoo takes index 5, which IID_ITQAdmin has")
list(GET props 0 first)
file(STRINGS ${first} facility REGEX "^_MODULE_ID_=")
file(WRITE ${dir}/tqfoo.properties "${facility}\n_MODULE_NAME_=Foo\n")
stops(TABLES "${SOURCE}/include/tqiids.def@${first}@${dir}/tqfoo.properties" "tqfoo.properties: facility")

set(good "{91F29740-16E1-11CF-96C8-0020AFED9A65}")
tq_check_clsid("right" "${good}" ${TQ_CLSID_FILES})
string(TOLOWER "${good}" lower)
tq_check_clsid("lower case" "${lower}" ${TQ_CLSID_FILES})

# One digit off in each group, and a text cut short.
foreach(bad "{91F29741-16E1-11CF-96C8-0020AFED9A65}" "{91F29740-16E2-11CF-96C8-0020AFED9A65}"
            "{91F29740-16E1-11CE-96C8-0020AFED9A65}" "{91F29740-16E1-11CF-96C9-0020AFED9A65}"
            "{91F29740-16E1-11CF-96C8-0020AFED9A66}" "{91F29740-16E1-11CF-96C8-0020AFED9A6}")
  stops(ID ${bad} "tq_classes(somemod \"${bad}|Some Module\")")
endforeach()
