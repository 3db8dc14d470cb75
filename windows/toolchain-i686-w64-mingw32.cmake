# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (POSIX threads).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=windows/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(USBDAQ_MINGW_TRIPLE i686-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
