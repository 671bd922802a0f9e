# Cross build for 64-bit Windows with MinGW-w64 (posix threads), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELMAR_TRIPLE x86_64-w64-mingw32)
set(PELMAR_ARCH x64)
set(PELMAR_DEFAULT_WINE host)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
