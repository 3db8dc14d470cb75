# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads).
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=windows/toolchain-x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(USBDAQ_MINGW_TRIPLE x86_64-w64-mingw32)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
