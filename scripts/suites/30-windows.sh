# Sourced by scripts/test. usbdaq.dll cross-built for 32-bit and 64-bit
# Windows with MinGW-w64 (warnings are errors) and run under Wine: the export
# table and both ways of binding, DAQ_Open without a driver DLL or with an
# incomplete one, every function through the stand-in FTD2XX.dll, the
# golden values to the last bit (the 32-bit DLL at x87 precision 64 and 53),
# no x87 arithmetic in the 32-bit library code, the unit and reliability tests
# of tests/ built with GoogleTest from Debian's sources, and the install: the
# stand-in as a development artifact, never beside usbdaq.dll, and no
# simulator in usbdaq.dll; the recording FTD2XX.dll forwarding to the stand-in,
# and its trace replayed on Linux. Each build tree keeps its own Wine prefix
# (build-win32/wine-prefix, build-win64/wine-prefix).

windows_under_wine() {  # windows_under_wine BUILD-DIR TOOLCHAIN-TRIPLE
  build "$1" "-DCMAKE_TOOLCHAIN_FILE=$root/windows/toolchain-$2.cmake" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DUSBDAQ_BUILD_TESTS=ON || return 1
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error || return 1
  local prefix
  prefix=$(mktemp -d) || return 1
  # shellcheck disable=SC2064
  trap "rm -rf '$prefix'" RETURN
  cmake --install "$1" --prefix "$prefix" >/dev/null || return 1
  [ -f "$prefix/share/usbdaq/stand-in/FTD2XX.dll" ] || { echo "install: no stand-in FTD2XX.dll"; return 1; }
  [ ! -e "$prefix/bin/FTD2XX.dll" ] || { echo "install: the stand-in beside usbdaq.dll"; return 1; }
  cmake -DBINARY="$prefix/bin/usbdaq.dll" -P "$root/tests/check_no_simulator.cmake"
}

# The session the recording FTD2XX.dll wrote under Wine (the wine_recording_driver
# test) replayed on Linux by usbdaq replay to the same example built for Linux:
# the same output, to the last printed digit.
windows_trace_replays_on_linux() {  # windows_trace_replays_on_linux BUILD-DIR
  local dir="$1/windows/tests/recording" linux
  [ -s "$dir/session.trace" ] || { echo "no trace from the recording FTD2XX.dll in $dir"; return 1; }
  linux=$("$root/build/tool/usbdaq" replay "$dir/session.trace" -- "$root/build/examples/usbdaq_read_series" 3) ||
    { echo "the replay on Linux failed"; return 1; }
  if [ "$linux" != "$(tr -d '\r' <"$dir/session.out")" ]; then
    echo "Windows printed: $(tr -d '\r' <"$dir/session.out")"; echo "Linux printed: $linux"; return 1
  fi
  echo "the Windows session replays on Linux: $(grep -c ' host ' "$dir/session.trace") writes, the same output"
}

suite "windows 32-bit under wine" windows_under_wine "$root/build-win32" i686-w64-mingw32
suite "windows 32-bit: its recorded session replays on Linux" windows_trace_replays_on_linux "$root/build-win32"
suite "windows 64-bit under wine" windows_under_wine "$root/build-win64" x86_64-w64-mingw32
suite "windows 64-bit: its recorded session replays on Linux" windows_trace_replays_on_linux "$root/build-win64"
