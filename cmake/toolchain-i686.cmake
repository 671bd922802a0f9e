# Cross build for 32-bit Windows with MinGW-w64 (posix threads). It must compile
# and link; it cannot run on these machines (no 32-bit support in the kernel).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PELMAR_TRIPLE i686-w64-mingw32)
set(PELMAR_ARCH x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
