# What both MinGW-w64 toolchain files share: the posix-thread compilers, windres,
# and a search path that never picks up the build machine's libraries.
set(CMAKE_C_COMPILER ${PELMAR_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMAR_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMAR_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PELMAR_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ctest runs every Windows test program through the Wine wrapper (cmake/wine.cmake
# says which Wine).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine-run)
