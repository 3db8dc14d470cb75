# Sourced by scripts/test. The whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (any finding fails the test), then the unit and
# end-to-end tests under valgrind memcheck on the plain build.

sanitizer_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

sanitized_tests() {
  build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS=$sanitizer_flags" "-DCMAKE_CXX_FLAGS=$sanitizer_flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" || return 1
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure
}

# Runs every test of the plain build that carries one of these labels, plus
# the unit and reliability test binaries, under memcheck. A leak or memory error fails it.
valgrind_labels="end-to-end"
plain_build=${plain_build:-$root/build}

memchecked_tests() {
  local vg=(valgrind -q --trace-children=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
            --show-leak-kinds=definite,indirect --track-origins=yes "--suppressions=$root/scripts/suites/memcheck.supp")
  local ok=0 n=0
  local binary
  for binary in usbdaq_unit_tests usbdaq_reliability_tests; do
    if ! "${vg[@]}" "$plain_build/tests/$binary" --gtest_brief=1 >/dev/null; then
      echo "memcheck: $binary failed"; ok=1
    fi
    n=$((n + 1))
  done
  # A short soak: every fault kind, open and close many times over.
  if ! "${vg[@]}" "$plain_build/tests/usbdaq_soak" --seed 3 --count 300 --seconds 120 >/dev/null; then
    echo "memcheck: usbdaq_soak failed"; ok=1
  fi
  n=$((n + 1))
  local label cmd
  for label in $valgrind_labels; do
    while IFS= read -r cmd; do
      [ -n "$cmd" ] || continue
      n=$((n + 1))
      # shellcheck disable=SC2086
      if ! eval "${vg[*]} $cmd" >/dev/null; then echo "memcheck: $cmd failed"; ok=1; fi
    done < <(ctest --test-dir "$plain_build" -L "$label" --show-only=json-v1 2>/dev/null |
             python3 -c '
import json, shlex, sys
for t in json.load(sys.stdin).get("tests", []):
    print(" ".join(shlex.quote(a) for a in t.get("command", [])))')
  done
  echo "memcheck: $n programs run"
  return $ok
}

suite "sanitizers: address and undefined behaviour" sanitized_tests
suite "valgrind memcheck: unit and end-to-end tests" memchecked_tests
