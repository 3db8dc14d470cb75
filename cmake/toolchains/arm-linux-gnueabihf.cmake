# Cross-compiles for 32-bit ARM Linux with hardware floating point (Debian's
# armhf) with Debian's g++-arm-linux-gnueabihf; programs run under qemu-arm.
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(USBDAQ_CROSS_TRIPLE arm-linux-gnueabihf)
set(USBDAQ_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
# GCC notes where an argument's passing changed in GCC 7.1 (a note, not a
# warning); nothing here links code built before it.
set(USBDAQ_TARGET_COMPILE_OPTIONS -Wno-psabi)
