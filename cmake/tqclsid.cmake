# A class identifier is written by hand once, as numbers: a TQ_CLSID row of
# include/tqiids.def (or, for the container's and the remote-invocation
# module's, their constants in include/tqeb.h).  The braced text that
# tq_classes and tq_host_modules take is checked against those numbers when
# the tree is configured, so a digit off in a CMake copy stops the configure
# instead of leaving a host that cannot find its module when it starts.  A
# test's own class is written in the folder that declares it, and is found
# there.
#
# tq_clsids_in(<out> <file>...)
#   Every GUID the files write as numbers (d1, d2, d3 and eight bytes in
#   "0x" hexadecimal, as TQ_CLSID rows and GUID initialisers have them), in
#   upper-case braced text.
#
# tq_check_clsid(<where> <braced> <file>...)
#   Stops the configure, naming <where>, when <braced> is no GUID those
#   files write.

set(TQ_CLSID_FILES ${CMAKE_CURRENT_LIST_DIR}/../include/tqiids.def ${CMAKE_CURRENT_LIST_DIR}/../include/tqeb.h)

function(tq_hex_digits out number width)
  string(REGEX REPLACE "^0[xX]" "" digits "${number}")
  string(TOUPPER "${digits}" digits)
  string(LENGTH "${digits}" n)
  while(n LESS width)
    string(PREPEND digits "0")
    math(EXPR n "${n} + 1")
  endwhile()
  set(${out} "${digits}" PARENT_SCOPE)
endfunction()

function(tq_clsids_in out)
  set(h "0[xX][0-9a-fA-F]+")
  set(s "[ \t\r\n]*,[ \t\r\n]*")
  set(pattern "${h}${s}${h}${s}${h}${s}{?[ \t\r\n]*${h}${s}${h}${s}${h}${s}${h}${s}${h}${s}${h}${s}${h}${s}${h}")
  set(ids "")
  foreach(file ${ARGN})
    if(file MATCHES "\\.def$")
      # The table's class rows only: its interfaces are no classes.
      file(STRINGS "${file}" text REGEX "^TQ_CLSID\\(")
    else()
      file(READ "${file}" text)
    endif()
    string(REGEX MATCHALL "${pattern}" rows "${text}")
    foreach(row ${rows})
      string(REGEX MATCHALL "${h}" numbers "${row}")
      set(id "")
      set(i 0)
      foreach(number ${numbers})
        if(i EQUAL 0)
          set(width 8)
        elseif(i LESS 3)
          set(width 4)
        else()
          set(width 2)
        endif()
        tq_hex_digits(digits "${number}" ${width})
        if(i EQUAL 1 OR i EQUAL 2 OR i EQUAL 3 OR i EQUAL 5)
          string(APPEND id "-")
        endif()
        string(APPEND id "${digits}")
        math(EXPR i "${i} + 1")
      endforeach()
      list(APPEND ids "{${id}}")
    endforeach()
  endforeach()
  set(${out} "${ids}" PARENT_SCOPE)
endfunction()

function(tq_check_clsid where braced)
  string(TOUPPER "${braced}" id)
  string(REPEAT "[0-9A-F]" 4 x4)
  if(NOT id MATCHES "^{${x4}${x4}-${x4}-${x4}-${x4}-${x4}${x4}${x4}}$")
    message(FATAL_ERROR "${where}: \"${braced}\" is no class identifier in braced text")
  endif()
  tq_clsids_in(known ${ARGN})
  list(FIND known "${id}" at)
  if(at LESS 0)
    set(files ${ARGN})
    list(TRANSFORM files REPLACE "^.*/" "")
    list(JOIN files ", " files)
    message(FATAL_ERROR "${where}: the class identifier ${braced} is written in none of ${files}. "
                        "Copy the braced text from the class's TQ_CLSID row of include/tqiids.def "
                        "(guidmake --def <Name> makes a new identifier and prints both), "
                        "or mend the digit that differs.")
  endif()
endfunction()

# tq_check_identifier_tables(<tqiids.def> <properties>...)
#   Stops the configure when two interfaces of the table share an index, two
#   of its classes a value, or two message databases a facility
#   (_MODULE_ID_): each must be one no other entry uses (CONTRIBUTING,
#   "Adding a module", says how to pick one).
function(tq_check_identifier_tables def)
  file(STRINGS "${def}" rows REGEX "^TQ_IID\\(")
  set(seen "")
  foreach(row ${rows})
    string(REGEX REPLACE "^TQ_IID\\(([A-Za-z0-9_]+), *(0[xX][0-9a-fA-F]+)\\).*" "\\1;\\2" pair "${row}")
    list(GET pair 0 name)
    list(GET pair 1 index)
    math(EXPR index "${index}")
    if(DEFINED index_${index})
      message(FATAL_ERROR "include/tqiids.def: IID_${name} takes index ${index}, which IID_${index_${index}} has")
    endif()
    set(index_${index} ${name})
  endforeach()
  tq_clsids_in(clsids "${def}")
  set(dup ${clsids})
  list(REMOVE_DUPLICATES dup)
  list(LENGTH dup distinct)
  list(LENGTH clsids all)
  if(NOT distinct EQUAL all)
    foreach(id ${dup})
      list(REMOVE_ITEM clsids ${id})
      list(FIND clsids ${id} again)
      if(again GREATER -1)
        message(FATAL_ERROR "include/tqiids.def: two TQ_CLSID rows have the value ${id}")
      endif()
    endforeach()
  endif()
  foreach(file ${ARGN})
    file(STRINGS "${file}" ids REGEX "^_MODULE_ID_=")
    string(REGEX REPLACE "^_MODULE_ID_= *([0-9]+).*" "\\1" facility "${ids}")
    get_filename_component(base "${file}" NAME)
    if(DEFINED facility_${facility})
      message(FATAL_ERROR "${base}: facility ${facility} (_MODULE_ID_) is ${facility_${facility}}'s")
    endif()
    set(facility_${facility} ${base})
  endforeach()
endfunction()
