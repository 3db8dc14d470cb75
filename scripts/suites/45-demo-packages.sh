# Sourced by scripts/test. The demo's build must need only the packages of
# plain `scripts/setup`: configured as the demo configures it, with the test
# suites' packages hidden from CMake, it still has the tool, its man page and
# usbdaq-sim, and finds no test package.

demo_configuration() {
  local dir
  dir=$(mktemp -d) || return 1
  # shellcheck disable=SC2064
  trap "rm -rf '$dir'" RETURN
  cmake -S "$root" -B "$dir" -G Ninja -DUSBDAQ_BUILD_TESTS=OFF -DUSBDAQ_BUILD_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >"$dir/log" 2>&1 || { cat "$dir/log"; return 1; }
  if grep -q "not built\|not found" "$dir/log"; then cat "$dir/log"; return 1; fi
  local target
  for target in usbdaq_tool usbdaq-sim usbdaq_tool_docs; do
    ninja -C "$dir" -t targets all | grep -q "^$target:" || { echo "demo build lacks $target"; return 1; }
  done
  echo "demo configuration: tool, man page and usbdaq-sim without the test packages"
}

suite "demo: building needs only scripts/setup's build packages" demo_configuration
