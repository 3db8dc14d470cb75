# Shared by both MinGW-w64 toolchain files; USBDAQ_MINGW_TRIPLE names the target.
set(CMAKE_C_COMPILER ${USBDAQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${USBDAQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${USBDAQ_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${USBDAQ_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${USBDAQ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program and DLL built here carries the C and C++ runtimes, so it runs
# with nothing but usbdaq.dll beside it. (A fresh build tree takes these; the
# DLL and the Wine tests ask for it themselves.)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

# Windows programs built here run on Linux under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The unit tests build GoogleTest from Debian's sources (tests/CMakeLists.txt)
# and run under Wine with the tests of windows/tests.
