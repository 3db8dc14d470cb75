# Sourced by scripts/test. usbdaq.dll cross-built for 32-bit and 64-bit
# Windows with MinGW-w64 (warnings are errors) and run under Wine: the export
# table and both ways of binding, DAQ_Open without a driver DLL or with an
# incomplete one, all nineteen functions through the stand-in FTD2XX.dll and
# through the in-process virtual module, the golden values to the last bit
# (the 32-bit DLL at x87 precision 64 and 53), no x87 arithmetic in the 32-bit
# library code, and the unit and reliability tests of tests/ built with
# GoogleTest from Debian's sources. Each build tree keeps its own Wine prefix
# (build-win32/wine-prefix, build-win64/wine-prefix).

windows_under_wine() {  # windows_under_wine BUILD-DIR TOOLCHAIN-TRIPLE
  build "$1" "-DCMAKE_TOOLCHAIN_FILE=$root/windows/toolchain-$2.cmake" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DUSBDAQ_BUILD_TESTS=ON || return 1
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error
}

suite "windows 32-bit under wine" windows_under_wine "$root/build-win32" i686-w64-mingw32
suite "windows 64-bit under wine" windows_under_wine "$root/build-win64" x86_64-w64-mingw32
