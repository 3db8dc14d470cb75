# Shared by the Linux cross toolchain files: Debian's cross compilers for
# USBDAQ_CROSS_TRIPLE, and its qemu-user emulator USBDAQ_QEMU to run what
# they build (tests, the man pages' help, the bash completion).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${USBDAQ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${USBDAQ_CROSS_TRIPLE}-g++)
# Debian's multiarch folders: /usr/lib/<triple> holds the target's
# libraries when the foreign architecture's -dev packages are installed;
# header-only packages come from /usr/share and /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE ${USBDAQ_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${USBDAQ_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The cross C library lives in /usr/<triple>; -L has the emulator load the
# target's dynamic loader and libraries from there.
set(CMAKE_CROSSCOMPILING_EMULATOR ${USBDAQ_QEMU} -L /usr/${USBDAQ_CROSS_TRIPLE})

# The unit tests build GoogleTest from Debian's sources (tests/CMakeLists.txt).
