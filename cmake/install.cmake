# Lays out a working install root under the install prefix, the directory
# TQ_ROOTDIR names:
#
#   bin/        the programs, each with the RUNPATH $ORIGIN/../lib
#   lib/        every shared library of the build, RUNPATH $ORIGIN/../lib
#   conv31/     the converter registry files and converter-set libraries
#   odb/        the message databases
#   registry/   reg.dat, with every module library named by its base name,
#               which the binder finds beside itself in lib/; a new random
#               cipher.key and conn.key (mode 0600)
#   logs/       the event log's text file, event.<engine port>.<time>, a new
#               one every hour, with every line, information included; the
#               console gets warnings and errors (the "LOGGING" values Mode,
#               ProcessConsole, ConsoleMode, Text, TextPath, EnableRotation
#               and RotateTime, as scripts/run.sh sets them)
#
# Nothing in the root refers to the build tree, and only "TextPath" to the
# prefix: the store holds the text file's absolute path (a relative one names
# a file under the engine's working directory).  The root keeps working
# wherever it is moved; a moved root gets "TextPath" set again, or its
# information lines reach no file.  A reg.dat or key already at the prefix is
# kept: it may hold a deployment's own registrations, settings and secrets.
#
# Run by `cmake --install`; the build passes TQ_INSTALL_BUILD_ROOT,
# TQ_INSTALL_LIBDIR, TQ_INSTALL_BINDIR, TQ_INSTALL_PROGRAMS and
# TQ_INSTALL_SOURCE_DIR.
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(runpath "$ORIGIN/../lib")
message(STATUS "Laying out the install root in ${dest}")
file(MAKE_DIRECTORY "${dest}/bin" "${dest}/lib" "${dest}/conv31" "${dest}/odb" "${dest}/registry" "${dest}/logs")

# Copies an ELF file into `dir` and points its RUNPATH at the root's lib/.
function(tq_install_elf file dir)
  get_filename_component(name "${file}" NAME)
  file(COPY "${file}" DESTINATION "${dir}")
  file(RPATH_SET FILE "${dir}/${name}" NEW_RPATH "${runpath}")
endfunction()

file(GLOB libs "${TQ_INSTALL_LIBDIR}/*.so")
foreach(f IN LISTS libs)
  tq_install_elf("${f}" "${dest}/lib")
endforeach()
foreach(p IN LISTS TQ_INSTALL_PROGRAMS)
  tq_install_elf("${TQ_INSTALL_BINDIR}/${p}" "${dest}/bin")
endforeach()
file(GLOB conv "${TQ_INSTALL_BUILD_ROOT}/conv31/*")
foreach(f IN LISTS conv)
  if(f MATCHES "\\.so$")
    tq_install_elf("${f}" "${dest}/conv31")
  else()
    file(COPY "${f}" DESTINATION "${dest}/conv31")
  endif()
endforeach()
file(COPY "${TQ_INSTALL_BUILD_ROOT}/odb/" DESTINATION "${dest}/odb")

# The registry file: library paths into the build tree become base names.
set(reg "${dest}/registry/reg.dat")
set(new_reg FALSE)
if(EXISTS "${reg}")
  message(STATUS "Kept the existing ${reg}")
else()
  set(new_reg TRUE)
  file(READ "${TQ_INSTALL_BUILD_ROOT}/registry/reg.dat" text)
  # The event log's text file of the build's root (scripts/run.sh sets it
  # there) is not the new root's: its own is set below.
  string(REGEX REPLACE "\n0\tTextPath\t1\t[^\n]*" "" text "${text}")
  string(REPLACE "\t${TQ_INSTALL_BUILD_ROOT}/lib/lib" "\t@TQLIBDIR@" text "${text}")
  string(REGEX REPLACE "\t@TQLIBDIR@([^\t\n/]+)\\.so\n" "\t\\1\n" text "${text}")
  string(FIND "${text}" "@TQLIBDIR@" left)
  string(FIND "${text}" "${TQ_INSTALL_BUILD_ROOT}" left2)
  if(NOT left EQUAL -1 OR NOT left2 EQUAL -1)
    message(FATAL_ERROR "reg.dat still names the build tree")
  endif()
  file(WRITE "${reg}.new" "${text}")
  file(RENAME "${reg}.new" "${reg}")
endif()
foreach(key cipherkey:cipher.key connkey:conn.key)
  string(REPLACE ":" ";" key "${key}")
  list(GET key 0 script)
  list(GET key 1 file)
  execute_process(COMMAND sh "${TQ_INSTALL_SOURCE_DIR}/cmake/${script}.sh" "${dest}/registry/${file}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "registry/${file} could not be written")
  endif()
endforeach()

# The event log's layout, set with the root's own regeditor as a deployer
# would, in a registry file written just now (and dropped again when a value
# cannot be set, so that the next install writes it whole).  The path is
# where the root lives once installed: the prefix, without a staging DESTDIR.
function(tq_install_logging name value type)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TQ_ROOTDIR=${dest}" "${dest}/bin/regeditor" -u
                          "SOFTWARE\\Quintara\\Rodadorodoz Uvorez\\4.0\\CCS0\\LOGGING" "${name}" "${value}" "${type}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT rc EQUAL 0)
    file(REMOVE "${reg}")
    message(FATAL_ERROR "LOGGING ${name} could not be set in ${reg}: ${said}")
  endif()
endfunction()
if(new_reg)
  get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  tq_install_logging(Mode 2 4)
  tq_install_logging(ProcessConsole 1 4)
  tq_install_logging(ConsoleMode 1 4)
  tq_install_logging(Text 1 4)
  tq_install_logging(TextPath "${prefix}/logs/event" 1)
  tq_install_logging(EnableRotation 1 4)
  tq_install_logging(RotateTime "*:0:0 */*/*" 1)
endif()
