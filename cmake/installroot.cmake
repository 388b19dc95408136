# Lays out an install root in the build tree: the directory TQ_ROOTDIR points
# at (registry/ with the cipher key, odb/, lib/).  Folders copy what they
# install into ${TQ_BUILD_ROOT} themselves (see odb/CMakeLists.txt).
set(TQ_BUILD_ROOT ${CMAKE_BINARY_DIR}/root)
set(TQ_TEST_ROOT ${TQ_BUILD_ROOT} CACHE INTERNAL "")
add_custom_target(installroot ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TQ_BUILD_ROOT}/registry ${TQ_BUILD_ROOT}/odb
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${CMAKE_LIBRARY_OUTPUT_DIRECTORY} ${TQ_BUILD_ROOT}/lib
  # The deployment's string-cipher key: random, made once, never overwritten.
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/cipherkey.sh ${TQ_BUILD_ROOT}/registry/cipher.key
  # The engine crypt service's key for enciphered connection frames.
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/connkey.sh ${TQ_BUILD_ROOT}/registry/conn.key
  COMMENT "Laying out the install root in ${TQ_BUILD_ROOT}")

# `cmake --install <tree> --prefix DIR` lays out a working, movable install
# root in DIR (cmake/install.cmake).
set(TQ_INSTALL_PROGRAMS tqhost tqwebfront regcmd regeditor pwcrypt pwcrypt2 guidmake tmplconvert)
install(CODE "
  set(TQ_INSTALL_BUILD_ROOT \"${TQ_BUILD_ROOT}\")
  set(TQ_INSTALL_LIBDIR \"${CMAKE_LIBRARY_OUTPUT_DIRECTORY}\")
  set(TQ_INSTALL_BINDIR \"${CMAKE_RUNTIME_OUTPUT_DIRECTORY}\")
  set(TQ_INSTALL_PROGRAMS \"${TQ_INSTALL_PROGRAMS}\")
  set(TQ_INSTALL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install.cmake)
