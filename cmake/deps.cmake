# Dependencies that are built once per target outside the checkout (Crypto++),
# and GoogleTest, compiled from Debian's sources by the cross compiler here.
set(PELMAR_DEPS_DIR "$ENV{HOME}/.cache/pelmar-deps" CACHE PATH "Built dependencies")

set(PELMAR_CRYPTOPP_DIR "${PELMAR_DEPS_DIR}/cryptopp-8.7.0-${CMAKE_SYSTEM_PROCESSOR}")
if(NOT EXISTS "${PELMAR_CRYPTOPP_DIR}/lib/libcryptopp.a")
  message(FATAL_ERROR "Crypto++ is missing: no build at ${PELMAR_CRYPTOPP_DIR} (scripts/build makes it)")
endif()
add_library(cryptopp STATIC IMPORTED GLOBAL)
set_target_properties(cryptopp PROPERTIES
  IMPORTED_LOCATION "${PELMAR_CRYPTOPP_DIR}/lib/libcryptopp.a"
  INTERFACE_INCLUDE_DIRECTORIES "${PELMAR_CRYPTOPP_DIR}/include")

if(PELMAR_TESTS)
  set(PELMAR_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PELMAR_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
