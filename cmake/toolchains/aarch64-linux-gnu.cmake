# Cross-compiles for 64-bit ARM Linux (Debian's arm64) with Debian's
# g++-aarch64-linux-gnu; programs run under qemu-aarch64.
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(USBDAQ_CROSS_TRIPLE aarch64-linux-gnu)
set(USBDAQ_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
