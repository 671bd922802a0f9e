# Cross build for 64-bit Windows with MinGW-w64 (posix threads), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELMAR_TRIPLE x86_64-w64-mingw32)
set(PELMAR_ARCH x64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# ctest runs every Windows test program through the Wine wrapper.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine-run)
