# Sourced by scripts/test. The library cross-built for 64-bit and 32-bit ARM
# Linux with Debian's cross compilers (warnings are errors) and its tests run
# under qemu-user (cmake/toolchains/): the unit, reliability and golden-value
# tests, every raw sample through the series kernels at every gain, and the
# serial backend and usbdaq-sim on pseudo-terminals, where a test that needs
# the tty's exclusive flag says that qemu-user refuses TIOCGEXCL and is
# skipped. GoogleTest is built from Debian's sources. The tool is built too,
# without HDF5 (Debian cannot install libhdf5-dev for a second
# architecture): tool_without_hdf5 runs it on its own virtual module (--sim,
# a thread of its process) and checks that it refuses .h5 files. The tests
# that start programs of their own (usbdaq-sim run, the examples) stay with
# the x86-64 build: qemu-user runs one foreign program, not the ones it starts.

# The test programs run here; 85-kernel-arm64.sh builds its own in the same tree.
arm_tests=(usbdaq_unit_tests usbdaq_reliability_tests usbdaq_golden_tests usbdaq_conversion_exhaustive_test
  usbdaq_serial_driver_tests usbdaq_pty_server_tests usbdaq_tool)

arm_build() {  # arm_build BUILD-DIR TRIPLE TARGET...: configures, then builds only those targets
  local dir=$1 triple=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/$triple.cmake" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DUSBDAQ_BUILD_TESTS=ON -DUSBDAQ_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target "$@"
}

arm_under_qemu() {  # arm_under_qemu BUILD-DIR TRIPLE
  arm_build "$1" "$2" "${arm_tests[@]}" || return 1
  local machine
  machine=$(readelf -h "$1/tests/usbdaq_unit_tests" | sed -n 's/ *Machine: *//p')
  echo "$2: the tests are built for $machine"
  local log=$1/arm-ctest.log
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error \
    -L 'usbdaq_(unit|reliability|golden|serial_driver|pty_server)_tests|exhaustive|tool_without_hdf5' >"$log" 2>&1
  local status=$?
  grep -E '^(100%|[0-9]+% tests passed)|^[a-z_]+ += ' "$log"
  # A skip is allowed for what the emulator lacks only: its refusal of
  # TIOCGEXCL, and rates its tty layer does not keep on a pseudo-terminal.
  local skipped
  skipped=$(grep -c '(Skipped)' "$log")
  if [ "$skipped" -gt 0 ]; then
    ctest --test-dir "$1" -L 'usbdaq_(serial_driver|pty_server)_tests' -V 2>&1 |
      grep -A1 ': Skipped$' | grep -v -- '^--$' >"$1/arm-skips.log"
    local reasons
    reasons=$(grep -cE 'refuses TIOCGEXCL|tty layer does not keep' "$1/arm-skips.log")
    echo "$2: $skipped tests skipped, $reasons of them for what qemu-user lacks (TIOCGEXCL, a rate)"
    [ "$reasons" -eq "$skipped" ] || { cat "$1/arm-skips.log"; echo "$2: a test skipped for another reason"; return 1; }
  fi
  [ "$status" -eq 0 ] || { tail -40 "$log"; return 1; }
}

suite "arm64 under qemu-user: unit, reliability and golden values" arm_under_qemu "$root/build-arm64" aarch64-linux-gnu
suite "armhf under qemu-user: unit, reliability and golden values" arm_under_qemu "$root/build-armhf" arm-linux-gnueabihf
