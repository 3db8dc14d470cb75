// usbdaq.dll gives the golden values of tests/golden/ to the last bit, under
// whatever x87 precision control the host program runs with:
//
//   usbdaq_golden_test GOLDEN-DIR DRIVER-DIR [x87-64 | x87-53 | misaligned-stack]
//
// GOLDEN-DIR holds the golden files, DRIVER-DIR the scripted FTD2XX.dll
// (windows/test_driver); both are Windows paths. x87-64 and x87-53 (32-bit
// only) set the x87 precision control with _controlfp before usbdaq.dll is
// loaded, as MinGW programs (64 bits) and most others (53 bits) run.
// misaligned-stack (32-bit only) makes every call with the stack pointer 4, 8
// or 12 bytes off the 16-byte alignment GCC's callers keep, as hosts that
// keep only 4-byte alignment call: SSE2 code must not rely on it. The DLL
// is loaded at run time, bound by ordinal, and must neither depend on nor
// change the control word. Every volts value goes through DAQ_ReadADC,
// DAQ_ReadADCEx, DAQ_ReadADCs and DAQ_ReadAll, every calibration pair
// through DAQ_ReadCalibrator. Exit status 0 when every value matched.
#include <windows.h>

#include <float.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "support/golden_values.h"

namespace {

int failures = 0;

void fail(const std::string& what) {
    ++failures;
    std::printf("FAIL: %s\n", what.c_str());
}

// The precision x87 arithmetic rounds to now: an 80-bit quotient keeps bits
// that the double nearest 1/3 lacks unless the precision control cuts it to 53.
int x87Precision() {
    volatile long double one = 1.0L;
    volatile long double three = 3.0L;
    const long double third = one / three;
    return third == static_cast<long double>(1.0 / 3.0) ? 53 : 64;
}

template <typename Fn>
Fn bindOrdinal(HMODULE dll, WORD ordinal) {
    // void(*)() says the conversion to the real type is meant.
    return reinterpret_cast<Fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))));
}

using AnswerNextFn = void(WINAPI*)(const std::uint8_t* bytes, std::uint32_t count);

#if !defined(_WIN64)
// Calls the standard-call function at `fn` with `count` 32-bit arguments and
// the stack pointer `offset` bytes below a 16-byte boundary at the call.
extern "C" std::uint32_t callWithStackOffset(std::uint32_t fn, std::uint32_t offset,
                                             const std::uint32_t* args, std::uint32_t count);
__asm__(
    ".text\n"
    ".globl _callWithStackOffset\n"
    "_callWithStackOffset:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 20(%ebp), %ecx\n"   // count
    "    leal 0(,%ecx,4), %eax\n"
    "    subl %eax, %esp\n"
    "    andl $-16, %esp\n"
    "    subl 12(%ebp), %esp\n"   // offset
    "    movl 16(%ebp), %esi\n"   // args, copied to the top of the stack
    "    movl %esp, %edi\n"
    "    cld\n"
    "    rep movsl\n"
    "    call *8(%ebp)\n"         // pops its own arguments
    "    leal -8(%ebp), %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebp\n"
    "    ret\n");

usbdaq::golden::Functions g_direct;
std::uint32_t g_offset = 0;

template <typename T>
std::uint32_t word(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    } else {
        return static_cast<std::uint32_t>(value);
    }
}

// Each call at the next of the offsets 4, 8 and 12.
template <typename Fn, typename... Args>
int offsetCall(Fn fn, Args... args) {
    const std::uint32_t words[] = {word(args)...};
    g_offset = g_offset % 12 + 4;
    return static_cast<int>(callWithStackOffset(word(reinterpret_cast<std::uintptr_t>(fn)),
                                                g_offset, words, sizeof...(Args)));
}

int DAQ_CALL offsetSetADCConf(DAQ_Handle h, unsigned int c, int e, int g) {
    return offsetCall(g_direct.setADCConf, h, c, e, g);
}
int DAQ_CALL offsetReadADC(DAQ_Handle h, unsigned int c, double* v) {
    return offsetCall(g_direct.readADC, h, c, v);
}
int DAQ_CALL offsetReadADCEx(DAQ_Handle h, unsigned int c, int f, int a, int b, int* n, double* v) {
    return offsetCall(g_direct.readADCEx, h, c, f, a, b, n, v);
}
int DAQ_CALL offsetReadADCs(DAQ_Handle h, int* c, double* v) {
    return offsetCall(g_direct.readADCs, h, c, v);
}
int DAQ_CALL offsetReadAll(DAQ_Handle h, int* a, double* v, int* b, int* s, int* c, int* n) {
    return offsetCall(g_direct.readAll, h, a, v, b, s, c, n);
}
int DAQ_CALL offsetReadCalibrator(DAQ_Handle h, int a, int b, double* first, double* second) {
    return offsetCall(g_direct.readCalibrator, h, a, b, first, second);
}
#endif

// Ordinals of usbdaq.dll (windows/usbdaq32.def, usbdaq64.def).
constexpr WORD kClose = 1, kOpen = 2, kReadADC = 3, kReadADCEx = 4, kReadADCs = 5,
               kReadAll = 6, kReadCalibrator = 7, kSetADCConf = 12;
constexpr WORD kAnswerNext = 110;  // the scripted driver's

int run(const char* goldenDir, const char* driverDir, int precision, bool offsetStack) {
#if defined(_WIN64)
    if (offsetStack) {
        std::printf("misaligned-stack is for the 32-bit build\n");
        return 2;
    }
#endif
    if (precision != 0) {
#if defined(_WIN64)
        std::printf("x87 precision control is for the 32-bit build\n");
        return 2;
#else
        _controlfp(precision == 64 ? _PC_64 : _PC_53, _MCW_PC);
#endif
    }
    const int running = x87Precision();
#if defined(_WIN64)
    std::printf("x87 precision control: %d bits (the 64-bit DLL's doubles are SSE2)\n", running);
#else
    std::printf("x87 precision control: %d bits\n", running);
#endif
    if (precision != 0 && running != precision) {
        fail("the precision control did not take: x87 rounds to " + std::to_string(running) +
             " bits");
    }
    const unsigned int controlWord = _controlfp(0, 0);

    usbdaq::golden::GoldenValues golden;
    std::string error;
    if (!usbdaq::golden::readGoldenValues(goldenDir, &golden, &error)) {
        fail(error);
        return 1;
    }

    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, driverDir, -1, wide, MAX_PATH) == 0 ||
        AddDllDirectory(wide) == nullptr) {
        fail(std::string("AddDllDirectory(") + driverDir + ") failed");
        return 1;
    }
    HMODULE dll = LoadLibraryA("usbdaq.dll");
    if (dll == nullptr) {
        fail("LoadLibrary(usbdaq.dll) failed: error " + std::to_string(GetLastError()));
        return 1;
    }
    if (_controlfp(0, 0) != controlWord) fail("loading usbdaq.dll changed the control word");

    usbdaq::golden::Functions f{
        bindOrdinal<decltype(f.setADCConf)>(dll, kSetADCConf),
        bindOrdinal<decltype(f.readADC)>(dll, kReadADC),
        bindOrdinal<decltype(f.readADCEx)>(dll, kReadADCEx),
        bindOrdinal<decltype(f.readADCs)>(dll, kReadADCs),
        bindOrdinal<decltype(f.readAll)>(dll, kReadAll),
        bindOrdinal<decltype(f.readCalibrator)>(dll, kReadCalibrator),
    };
    const auto open = bindOrdinal<int(DAQ_CALL*)(DAQ_Handle*)>(dll, kOpen);
    const auto close = bindOrdinal<int(DAQ_CALL*)(DAQ_Handle)>(dll, kClose);
    if (!f.setADCConf || !f.readADC || !f.readADCEx || !f.readADCs || !f.readAll ||
        !f.readCalibrator || !open || !close) {
        fail("an ordinal of usbdaq.dll did not bind");
        return 1;
    }
#if !defined(_WIN64)
    if (offsetStack) {
        std::printf("every call with the stack 4, 8 or 12 bytes off 16-byte alignment\n");
        g_direct = f;
        f = {&offsetSetADCConf, &offsetReadADC,  &offsetReadADCEx,
             &offsetReadADCs,   &offsetReadAll, &offsetReadCalibrator};
    }
#endif

    DAQ_Handle handle = nullptr;
    const int opened = open(&handle);
    HMODULE driver = GetModuleHandleA("FTD2XX.dll");
    const auto answerNext =
        driver == nullptr ? nullptr : bindOrdinal<AnswerNextFn>(driver, kAnswerNext);
    if (opened != DAQ_Ok || answerNext == nullptr) {
        fail("DAQ_Open returned " + std::to_string(opened) +
             (answerNext == nullptr ? " without the scripted FTD2XX.dll" : ""));
        return 1;
    }

    const auto results = usbdaq::golden::checkGoldenValues(
        golden, f, handle, [&](const std::vector<std::uint8_t>& frame) {
            answerNext(frame.data(), static_cast<std::uint32_t>(frame.size()));
        });
    std::printf("%s", usbdaq::golden::describe(results).c_str());
    std::size_t total = 0;
    for (const auto& r : results) {
        const std::size_t expected = r.function == "DAQ_ReadCalibrator"
                                         ? 2 * golden.calibration.size()
                                         : golden.volts.size();
        if (r.wrong != 0) fail(r.function + " gave other values than the golden ones");
        if (r.checked != expected) {
            fail(r.function + " was compared with " + std::to_string(r.checked) + " of " +
                 std::to_string(expected) + " values");
        }
        total += r.checked;
    }
    if (results.size() != 5) fail("the check stopped early");

    if (_controlfp(0, 0) != controlWord) fail("usbdaq.dll changed the control word");
    if (x87Precision() != running) fail("usbdaq.dll changed the x87 precision");
    if (close(handle) != DAQ_Ok) fail("DAQ_Close failed");
    FreeLibrary(dll);
    std::printf("%zu golden values checked at x87 precision %d, %d failures\n", total, running,
                failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int precision = 0;
    bool offsetStack = false;
    if (argc == 4 && std::strcmp(argv[3], "x87-64") == 0) {
        precision = 64;
    } else if (argc == 4 && std::strcmp(argv[3], "x87-53") == 0) {
        precision = 53;
    } else if (argc == 4 && std::strcmp(argv[3], "misaligned-stack") == 0) {
        offsetStack = true;
    } else if (argc != 3) {
        std::printf("usage: %s GOLDEN-DIR DRIVER-DIR [x87-64 | x87-53 | misaligned-stack]\n",
                    argv[0]);
        return 2;
    }
    return run(argv[1], argv[2], precision, offsetStack);
}
