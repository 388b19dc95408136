# Writes the install root's registry file: the product root key and, for
# every module library built, its class under ClassDef and ClassImp with the
# library file as value "2000" of ClassImp\<class>\1.0.
#
#   cmake -DOUT=<reg.dat> -DLIBDIR=<dir> "-DCLASSES=<clsid>|<name>|<library>@..."
#         ["-DHOSTMODULES=<clsid>@<clsid>..."] -P regdat.cmake
#
# or with "-DCLASSFILE=<file>" in place of CLASSES: the build's class list,
# one "<clsid>|<name>|<library>" a line.
#
# With HOSTMODULES it also writes the engine configuration under
# 4.0\CCS0: engine 1 as the main engine on 127.0.0.1:10818 (ENG, ENG\1),
# and the value "Modules" of TQHOST, the modules the host program loads.
#
# The file is generated: every build writes it anew.
set(T "\t")
set(text "1${T}SOFTWARE${T}${T}0\n2${T}Quintara${T}${T}0\n3${T}Rodadorodoz Uvorez${T}${T}0\n")
set(defs "4${T}ClassDef${T}${T}0\n")
set(imps "4${T}ClassImp${T}${T}0\n")
if(DEFINED CLASSFILE)
  file(STRINGS "${CLASSFILE}" CLASSES)
else()
  string(REPLACE "@" ";" CLASSES "${CLASSES}")
endif()
foreach(entry ${CLASSES})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 clsid)
  list(GET parts 1 name)
  list(GET parts 2 lib)
  set(file "${LIBDIR}/lib${lib}.so")
  string(APPEND defs "5${T}${clsid}${T}${name}${T}0\n0${T}${T}1${T}${name}\n")
  string(APPEND imps "5${T}${clsid}${T}${T}0\n0${T}${T}1${T}${name}\n"
                     "6${T}1.0${T}${T}0\n0${T}100${T}1${T}${name}\n0${T}2000${T}1${T}${file}\n0${T}Type${T}4${T}2000\n")
endforeach()
set(engine "")
if(DEFINED HOSTMODULES)
  string(REPLACE "@" ";" HOSTMODULES "${HOSTMODULES}")
  string(APPEND engine "4${T}4.0${T}${T}0\n5${T}CCS0${T}${T}0\n"
                       "6${T}ENG${T}${T}0\n0${T}Main${T}1${T}1\n"
                       "7${T}1${T}${T}0\n0${T}Host${T}1${T}127.0.0.1\n0${T}Port${T}4${T}10818\n"
                       "6${T}TQHOST${T}${T}0\n0${T}Modules${T}1${T}${HOSTMODULES}\n")
endif()
file(WRITE "${OUT}.new" "${text}${defs}${imps}${engine}")
file(RENAME "${OUT}.new" "${OUT}")
