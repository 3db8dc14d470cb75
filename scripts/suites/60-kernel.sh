# Sourced by scripts/test. The serial backend on a real kernel: Debian's
# kernel under QEMU (software emulation), its FTDI serial driver bound to
# QEMU's emulated chip, usbdaq-sim behind it, Debian's systemd-udevd with
# packaging/60-usbdaq.rules. tests/kernel/kernel_guest.py says what it checks;
# the kernel package is downloaded once into build/kernel-guest/cache/.
suite "kernel: ftdi_sio under QEMU, the udev rule, unplug and replug" \
  python3 "$root/tests/kernel/kernel_guest.py" --build "$root/build"
