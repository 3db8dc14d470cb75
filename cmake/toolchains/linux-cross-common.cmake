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
# pkg-config reads the target's .pc files only, never the build machine's: a
# library not installed for the target is not found, and its optional
# feature is left out.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${USBDAQ_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# The emulator runs a program with the target's own Debian C library when it
# is installed beside the build machine's (libc6:arm64, which scripts/setup
# brings with libfmt-dev:arm64), else with the cross C library of
# /usr/<triple> (-L). Never a mix: the cross loader with the other C library
# hangs at a program's first thread.
if(EXISTS /lib/${USBDAQ_CROSS_TRIPLE}/libc.so.6)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${USBDAQ_QEMU})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${USBDAQ_QEMU} -L /usr/${USBDAQ_CROSS_TRIPLE})
endif()

# The unit tests build GoogleTest from Debian's sources (tests/CMakeLists.txt).
