# Sourced by scripts/test, after 80-arm.sh has cross-built build-arm64/. The
# kernel suite on Debian's arm64 kernel under qemu-system-aarch64 (the virt
# machine, an xHCI controller, QEMU's emulated FTDI chip), the arm64 build
# in the guest, usbdaq-sim and the module's truth from the main build on
# this machine: tests/kernel/kernel_guest_arm64.py says what it checks. The
# kernel and busybox packages are downloaded once into build-arm64/kernel-guest/cache/.
kernel_arm64() {
  build "$root/build-arm64" "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DUSBDAQ_BUILD_TESTS=ON -DUSBDAQ_BUILD_BENCH=OFF >/dev/null || return 1
  python3 "$root/tests/kernel/kernel_guest_arm64.py" --build "$root/build" --guest-build "$root/build-arm64"
}
suite "kernel arm64: ftdi_sio on Debian's arm64 kernel under qemu-system-aarch64" kernel_arm64
