# Sourced by scripts/test. Builds the libFuzzer targets with clang in
# build-fuzz/, runs every named regression input once, then fuzzes each target
# for a short while, all targets at once, from the seed corpora in fuzz/corpus
# (fuzz/README.md says how to run one for long).
# USBDAQ_FUZZ_SECONDS sets the time per target (default 30).

fuzz_targets="parser read virtual_module options recovery arguments trace"

# Flags of one target beyond the common ones.
fuzz_flags() {
  case $1 in
    options) echo "-dict=$root/fuzz/options.dict" ;;
    recovery) echo "-max_len=48" ;;  # 16 steps of 3 bytes; the rest is ignored
  esac
}

fuzz_build() {
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$root/build-fuzz" -G Ninja \
    -DUSBDAQ_BUILD_FUZZERS=ON -DUSBDAQ_BUILD_TESTS=OFF >/dev/null &&
    cmake --build "$root/build-fuzz" --target usbdaq_fuzzers -j "$jobs"
}

fuzz_regressions() {
  local t ok=0
  for t in $fuzz_targets; do
    [ -d "$root/fuzz/regressions/$t" ] || continue
    if ! "$root/build-fuzz/fuzz/usbdaq_fuzz_$t" "$root"/fuzz/regressions/"$t"/* >"$root/build-fuzz/regressions-$t.log" 2>&1; then
      echo "regression inputs of $t failed:"; tail -30 "$root/build-fuzz/regressions-$t.log"; ok=1
    else
      echo "$t: $(ls "$root/fuzz/regressions/$t" | wc -l) regression inputs pass"
    fi
  done
  return $ok
}

fuzz_smoke() {
  local seconds=${USBDAQ_FUZZ_SECONDS:-30} t pids=() ok=0
  for t in $fuzz_targets; do
    local work="$root/build-fuzz/corpus-$t"
    mkdir -p "$work" "$root/build-fuzz/crashes-$t"
    (cd "$root/build-fuzz/crashes-$t" &&
      exec "$root/build-fuzz/fuzz/usbdaq_fuzz_$t" -max_total_time="$seconds" -max_len=8192 \
        -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 $(fuzz_flags "$t") \
        "$work" "$root/fuzz/corpus/$t") >"$root/build-fuzz/smoke-$t.log" 2>&1 &
    pids+=($!)
  done
  local i=0
  for t in $fuzz_targets; do
    if ! wait "${pids[$i]}"; then
      echo "fuzzing $t found a failure:"; grep -E "ERROR|invariant|SUMMARY|abort|: .*status" "$root/build-fuzz/smoke-$t.log" | head -20
      echo "input kept in build-fuzz/crashes-$t/; name it and add it under fuzz/regressions/$t/"
      ok=1
    fi
    local runs done
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$root/build-fuzz/smoke-$t.log" | grep -Eo '[0-9]+$')
    done=$(grep -E 'DONE' "$root/build-fuzz/smoke-$t.log" | grep -Eo 'cov: [0-9]+ ft: [0-9]+' | tail -1)
    echo "$t: $runs executions in $seconds s ($(( ${runs:-0} / seconds ))/s), $done"
    i=$((i + 1))
  done
  return $ok
}

suite "fuzz: build with clang" fuzz_build
suite "fuzz: regression inputs" fuzz_regressions
suite "fuzz: smoke run of every target" fuzz_smoke
