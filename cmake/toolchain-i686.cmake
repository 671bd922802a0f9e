# Cross build for 32-bit Windows with MinGW-w64 (posix threads), run under
# Wine 10 in WoW64 mode (this machine's kernel runs no 32-bit Linux programs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PELMAR_TRIPLE i686-w64-mingw32)
set(PELMAR_ARCH x86)
set(PELMAR_DEFAULT_WINE wow64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
