# Sourced by scripts/test, after 80-arm.sh (its arm_build, its build-arm64/). The
# kernel suite on Debian's arm64 kernel under qemu-system-aarch64 (the virt
# machine, an xHCI controller, QEMU's emulated FTDI chip), the arm64 build
# in the guest, usbdaq-sim and the module's truth from the main build on
# this machine: tests/kernel/kernel_guest_arm64.py says what it checks. The
# kernel and busybox packages are downloaded once into build-arm64/kernel-guest/cache/.
kernel_arm64() {
  # The guest's programs (tests/kernel/kernel_guest.py), with arm_build of 80-arm.sh.
  arm_build "$root/build-arm64" aarch64-linux-gnu usbdaq_kernel_checks usbdaq_shared_library_tests usbdaq_tool \
    >/dev/null ||
    return 1
  python3 "$root/tests/kernel/kernel_guest_arm64.py" --build "$root/build" --guest-build "$root/build-arm64"
}
suite "kernel arm64: ftdi_sio on Debian's arm64 kernel under qemu-system-aarch64" kernel_arm64
