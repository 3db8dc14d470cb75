# Sourced by scripts/test. The whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (any finding fails the test), then the unit and
# end-to-end tests under valgrind memcheck on the plain build.

sanitizer_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

sanitized_tests() {
  build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS=$sanitizer_flags" "-DCMAKE_CXX_FLAGS=$sanitizer_flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" || return 1
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The soak spins through millions of polls, and the link's exploration
  # runs every fault sequence of up to five requests; shorter ones here keep
  # the sanitized run to seconds (every sequence of up to four requests).
  # The exhaustive conversion test is arithmetic over 2 billion values with
  # nothing for a sanitizer to find that the unit tests' every-length cases
  # do not: it runs in the plain build only.
  local status=0 soak explored
  ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure -E '^(soak_short|link_exploration)$' \
    -LE '^exhaustive$' || status=1
  soak=$("$root/build-asan/tests/usbdaq_soak" --seed 4 --count 400 --seconds 60 2>&1) || status=1
  echo "sanitized soak: ${soak##*$'\n'}"
  explored=$("$root/build-asan/tests/usbdaq_link_exploration" --length 4 --jobs "$jobs" 2>&1) || status=1
  echo "sanitized link exploration: ${explored//$'\n'/; }"
  unset ASAN_OPTIONS UBSAN_OPTIONS
  return $status
}

# Runs every test of the plain build that carries one of these labels, plus
# the unit and reliability test binaries, under memcheck. A leak or memory error fails it.
# The "exhaustive" conversion test (2 billion values) is never among them.
valgrind_labels="end-to-end"
plain_build=${plain_build:-$root/build}

memchecked_tests() {
  local vg=(valgrind -q --trace-children=yes --error-exitcode=99 --leak-check=full
            --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
            --track-origins=yes "--suppressions=$root/scripts/suites/memcheck.supp")
  local logs="$plain_build/memcheck" ok=0 n=0 pids=() names=()
  mkdir -p "$logs"
  # memcheck_one NAME ENV-ASSIGNMENTS COMMAND: runs in the background.
  memcheck_one() {
    n=$((n + 1))
    names+=("$1")
    eval "$2 ${vg[*]} $3" >"$logs/$n.log" 2>&1 &
    pids+=($!)
  }
  local binary
  for binary in usbdaq_unit_tests usbdaq_reliability_tests; do
    memcheck_one "$binary" "" "$plain_build/tests/$binary --gtest_brief=1"
  done
  # A short soak: every fault kind, open and close many times over.
  memcheck_one usbdaq_soak "" "$plain_build/tests/usbdaq_soak --seed 3 --count 300 --seconds 120"
  local label envs cmd
  for label in $valgrind_labels; do
    while IFS=$'\x1f' read -r envs cmd; do
      [ -n "$cmd" ] && memcheck_one "$cmd" "$envs" "$cmd"
    done < <(ctest --test-dir "$plain_build" -L "$label" --show-only=json-v1 2>/dev/null |
             python3 -c '
import json, shlex, sys
for t in json.load(sys.stdin).get("tests", []):
    env = [v for p in t.get("properties", []) if p["name"] == "ENVIRONMENT" for v in p["value"]]
    assign = [v.split("=", 1)[0] + "=" + shlex.quote(v.split("=", 1)[1]) for v in env]
    print(" ".join(assign) + "\x1f" + " ".join(shlex.quote(a) for a in t.get("command", [])))')
  done
  local i
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "memcheck: ${names[$i]} failed:"; grep -E "^==[0-9]+== " "$logs/$((i + 1)).log" | head -30
      ok=$((ok + 1))
    fi
  done
  echo "memcheck: $n programs run, $ok with errors or leaks"
  [ "$ok" -eq 0 ]
}

suite "sanitizers: address and undefined behaviour" sanitized_tests
suite "valgrind memcheck: unit and end-to-end tests" memchecked_tests
