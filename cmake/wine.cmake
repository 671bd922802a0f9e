# Which Wine runs this tree's Windows tests: "host" (the build machine's own)
# or "wow64": Wine 10 in WoW64 mode from the root file system that
# scripts/build makes (tests/wow64/run), the only one here that runs 32-bit
# Windows programs. The toolchain file picks the default.
set(PELMAR_WINE "${PELMAR_DEFAULT_WINE}" CACHE STRING "Wine for the tests: host or wow64")
set_property(CACHE PELMAR_WINE PROPERTY STRINGS host wow64)

set(pelmar_wine_env ${CMAKE_BINARY_DIR}/wine-env.cmake)
if(PELMAR_WINE STREQUAL "wow64")
  # ctest reads this file before it runs any test, so every test of the tree,
  # and every script a test starts, finds that Wine's commands (wine,
  # wineserver, wineboot, winepath) first in PATH, with the build tree
  # visible inside the root.
  file(CONFIGURE OUTPUT ${pelmar_wine_env} CONTENT
"set(ENV{PATH} \"${PROJECT_SOURCE_DIR}/tests/wow64/bin:\$ENV{PATH}\")
set(ENV{PELMAR_WOW64_BINDS} \"${CMAKE_BINARY_DIR}\")
" @ONLY)
elseif(PELMAR_WINE STREQUAL "host")
  file(CONFIGURE OUTPUT ${pelmar_wine_env} CONTENT "")
else()
  message(FATAL_ERROR "PELMAR_WINE must be host or wow64, not '${PELMAR_WINE}'")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${pelmar_wine_env})
