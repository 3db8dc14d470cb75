// Volts and calibration values are IEEE 754 double arithmetic, one rounding
// per operation, so that every platform gives the same bits. A 32-bit x86
// build that leaves doubles to the x87 unit keeps intermediates in 80-bit
// registers, and its results then depend on the host program's precision
// control; such a build must do doubles in SSE2 (GCC: -msse2 -mfpmath=sse, as
// windows/toolchain-i686-w64-mingw32.cmake asks).
#pragma once

#include <cfloat>

static_assert(FLT_EVAL_METHOD == 0,
              "doubles must be evaluated as doubles; on 32-bit x86 build with -msse2 -mfpmath=sse");
