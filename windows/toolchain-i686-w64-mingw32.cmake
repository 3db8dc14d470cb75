# Cross-compiles for 32-bit Windows with Debian's MinGW-w64 (POSIX threads).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=windows/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(USBDAQ_MINGW_TRIPLE i686-w64-mingw32)

# Every double operation in SSE2, as the 64-bit builds do. GCC's default here
# is the x87 unit, which keeps 10.0 / gain and the products in 80-bit
# registers: the last bits of volts and calibration values would then depend
# on the host program's precision control (64 bits in MinGW programs, 53 in
# others). With -msse2 GCC also realigns the stack on entry (-mstackrealign
# is its default for this target then), so callers that keep only 4-byte
# alignment are safe. src/instrument/double_arithmetic.h refuses to compile
# without it; the Wine tests check the bits at both precisions.
# Set as compile options rather than initial flags, so that a build tree
# configured before keeps them too.
set(USBDAQ_TARGET_COMPILE_OPTIONS -msse2 -mfpmath=sse)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
