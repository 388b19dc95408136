# The engine's crypt service stand-in (libtqenginecrypt), over OpenSSL.
find_package(OpenSSL REQUIRED)
tq_library(tqenginecrypt OUTPUT tqenginecrypt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypt.cpp
  LINKS corebase
  PRIVATE_LINKS OpenSSL::Crypto)
target_include_directories(tqenginecrypt PRIVATE ${CMAKE_CURRENT_LIST_DIR})
