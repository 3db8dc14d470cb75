/*
 * usbdaq.dll as a Windows application meets it, run under Wine:
 *
 *   usbdaq_wine_test exports      the export table, binding by name and by
 *                                 ordinal, the DLLs it needs to load; and with
 *                                 no FTD2XX.dll where usbdaq.dll looks (one in
 *                                 the current folder or on PATH does not
 *                                 count), DAQ_Open fails with DAQ_ErrOpen and
 *                                 nothing crashes
 *   usbdaq_wine_test beside       the stand-in FTD2XX.dll beside the program
 *                                 is found and used
 *   usbdaq_wine_test incomplete DIR
 *                                 DIR holds an FTD2XX.dll that lacks an entry
 *                                 point: DAQ_Open fails and lets the DLL go
 *   usbdaq_wine_test module DIR   DIR holds the stand-in FTD2XX.dll: every
 *                                 function, bound by ordinal, driven against
 *                                 the virtual module
 *   usbdaq_wine_test baud DIR     the stand-in's module answers at 57600 baud
 *                                 only: DAQ_Open finds it by the baud search
 *   usbdaq_wine_test sim          USBDAQ_DEVICE=sim (and the stand-in's
 *                                 options) set, no FTD2XX.dll where usbdaq.dll
 *                                 looks: DAQ_Open fails, since usbdaq.dll
 *                                 holds no virtual module
 *
 * The program is linked with usbdaq.dll's import library and sits beside the
 * DLL; DIR is a Windows path. Exit status 0 when every check passed.
 */
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "usbdaq.h"

static int checks;
static int failures;

#define CHECK(cond, ...)                                              \
    do {                                                              \
        ++checks;                                                     \
        if (!(cond)) {                                                \
            ++failures;                                               \
            printf("FAIL line %d: %s: ", __LINE__, #cond);            \
            printf(__VA_ARGS__);                                      \
            printf("\n");                                             \
        }                                                             \
    } while (0)

#define CHECK_STATUS(call, expected)                                                  \
    do {                                                                              \
        const int got_ = (call);                                                      \
        CHECK(got_ == (expected), "%s returned %d, expected %d", #call, got_, (expected)); \
    } while (0)

#define CHECK_NEAR(value, expected, tolerance)                                   \
    CHECK(fabs((value) - (expected)) <= (tolerance), "%s = %.9f, expected %.9f", \
          #value, (double)(value), (double)(expected))

/* ---- the interface applications bind to -------------------------------- */

/* The exported functions: name, bytes of arguments, ordinal. */
#define DAQ_FUNCTIONS(X)          \
    X(DAQ_Close, 4, 1)            \
    X(DAQ_Open, 4, 2)             \
    X(DAQ_ReadADC, 12, 3)         \
    X(DAQ_ReadADCEx, 28, 4)       \
    X(DAQ_ReadADCs, 12, 5)        \
    X(DAQ_ReadAll, 28, 6)         \
    X(DAQ_ReadCalibrator, 20, 7)  \
    X(DAQ_ReadCnter, 12, 8)       \
    X(DAQ_ReadCnters, 12, 9)      \
    X(DAQ_ReadDgt, 12, 10)        \
    X(DAQ_ReadDgts, 12, 11)       \
    X(DAQ_SetADCConf, 16, 12)     \
    X(DAQ_SetADCMode, 8, 13)      \
    X(DAQ_SetADCRate, 8, 14)      \
    X(DAQ_SetCnterConf, 12, 15)   \
    X(DAQ_WriteDACVolt, 12, 16)   \
    X(DAQ_WriteDACWave, 16, 17)   \
    X(DAQ_WriteDgtPWM, 16, 18)    \
    X(DAQ_WriteDgtStatus, 12, 19)

/* 32-bit Windows: "_Name@bytes"; 64-bit Windows: the plain name. */
#if defined(_WIN64)
#define EXPORT_NAME(fn, bytes) #fn
#else
#define EXPORT_NAME(fn, bytes) "_" #fn "@" #bytes
#endif

struct Export {
    const char *name;
    WORD ordinal;
    FARPROC linked; /* referenced, so this program imports it from usbdaq.dll */
};

enum { kExportCount = 19 };

#define EXPORT_ENTRY(fn, bytes, ordinal) \
    {EXPORT_NAME(fn, bytes), ordinal, (FARPROC)(void (*)(void))fn},

/* Fills `out` with the functions as the table above has them. */
static void expectedExports(struct Export out[kExportCount]) {
    const struct Export table[kExportCount] = {DAQ_FUNCTIONS(EXPORT_ENTRY)};
    memcpy(out, table, sizeof table);
}

/* The functions as a LoadLibrary user binds them: by ordinal. */
#define API_MEMBER(fn, bytes, ordinal) __typeof__(&fn) fn;
struct Api {
    DAQ_FUNCTIONS(API_MEMBER)
};

#define BIND_BY_ORDINAL(fn, bytes, ordinal)                                   \
    api->fn = (__typeof__(api->fn))(void (*)(void))GetProcAddress(            \
        dll, MAKEINTRESOURCEA(ordinal));                                      \
    ok = ok && api->fn != NULL;

static int bindByOrdinal(HMODULE dll, struct Api *api) {
    int ok = 1;
    DAQ_FUNCTIONS(BIND_BY_ORDINAL)
    return ok;
}

static HMODULE loadUsbdaq(void) {
    HMODULE dll = LoadLibraryA("usbdaq.dll");
    CHECK(dll != NULL, "LoadLibrary(usbdaq.dll) failed: error %lu", GetLastError());
    return dll;
}

static int driverLoaded(void) { return GetModuleHandleA("FTD2XX.dll") != NULL; }

/* ---- the image as the loader sees it ------------------------------------ */

static const IMAGE_DATA_DIRECTORY *imageDirectory(HMODULE dll, int which) {
    const BYTE *base = (const BYTE *)dll;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    return &nt->OptionalHeader.DataDirectory[which];
}

/* Exactly the table's names, at their ordinals, and nothing else. */
static void checkExportTable(HMODULE dll, const struct Export expected[kExportCount]) {
    const BYTE *base = (const BYTE *)dll;
    const IMAGE_DATA_DIRECTORY *dir = imageDirectory(dll, IMAGE_DIRECTORY_ENTRY_EXPORT);
    CHECK(dir->VirtualAddress != 0 && dir->Size != 0, "usbdaq.dll has no export table");
    if (dir->VirtualAddress == 0) return;
    const IMAGE_EXPORT_DIRECTORY *exports =
        (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
    const DWORD *names = (const DWORD *)(base + exports->AddressOfNames);
    const WORD *nameOrdinals = (const WORD *)(base + exports->AddressOfNameOrdinals);
    const DWORD *functions = (const DWORD *)(base + exports->AddressOfFunctions);

    CHECK(_stricmp((const char *)(base + exports->Name), "usbdaq.dll") == 0,
          "export table names the DLL \"%s\"", (const char *)(base + exports->Name));
    CHECK(exports->Base == 1, "ordinal base %lu", (unsigned long)exports->Base);
    CHECK(exports->NumberOfFunctions == kExportCount, "%lu exported functions",
          (unsigned long)exports->NumberOfFunctions);
    CHECK(exports->NumberOfNames == kExportCount, "%lu exported names",
          (unsigned long)exports->NumberOfNames);

    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const char *name = (const char *)(base + names[i]);
        const DWORD ordinal = exports->Base + nameOrdinals[i];
        int known = 0;
        for (int e = 0; e < kExportCount; ++e) {
            if (strcmp(name, expected[e].name) != 0) continue;
            known = 1;
            CHECK(ordinal == expected[e].ordinal, "%s exported at ordinal %lu, expected %u",
                  name, (unsigned long)ordinal, expected[e].ordinal);
        }
        CHECK(known, "unexpected export \"%s\" at ordinal %lu", name, (unsigned long)ordinal);
        printf("  export @%-2lu %s\n", (unsigned long)ordinal, name);
    }
    for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
        CHECK(functions[i] != 0, "ordinal %lu has no function", (unsigned long)(exports->Base + i));
    }
}

/* usbdaq.dll must load on a machine without FTD2XX.dll, so it may name only
 * system DLLs in its import tables; the runtimes are linked in. */
static void checkImports(HMODULE dll) {
    static const char *const allowed[] = {"KERNEL32.dll", "msvcrt.dll"};
    const BYTE *base = (const BYTE *)dll;
    const IMAGE_DATA_DIRECTORY *dir = imageDirectory(dll, IMAGE_DIRECTORY_ENTRY_IMPORT);
    const IMAGE_IMPORT_DESCRIPTOR *d =
        (const IMAGE_IMPORT_DESCRIPTOR *)(base + dir->VirtualAddress);
    for (; dir->VirtualAddress != 0 && d->Name != 0; ++d) {
        const char *name = (const char *)(base + d->Name);
        int ok = 0;
        for (size_t a = 0; a < sizeof allowed / sizeof allowed[0]; ++a) {
            if (_stricmp(name, allowed[a]) == 0) ok = 1;
        }
        CHECK(ok, "usbdaq.dll imports %s", name);
        printf("  imports %s\n", name);
    }
    const IMAGE_DATA_DIRECTORY *delayed = imageDirectory(dll, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    CHECK(delayed->Size == 0, "usbdaq.dll has delay-load imports");
}

/* The version resource carries the project's version. */
static void checkVersion(HMODULE dll) {
    char path[MAX_PATH];
    DWORD ignored = 0;
    const DWORD length = GetModuleFileNameA(dll, path, MAX_PATH);
    const DWORD size = length > 0 ? GetFileVersionInfoSizeA(path, &ignored) : 0;
    static BYTE info[4096];
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixedSize = 0;
    CHECK(size > 0 && size <= sizeof info && GetFileVersionInfoA(path, 0, size, info) &&
              VerQueryValueA(info, "\\", (void **)&fixed, &fixedSize) && fixed != NULL,
          "usbdaq.dll has no version resource");
    if (fixed == NULL) return;
    CHECK(fixed->dwFileVersionMS == MAKELONG(USBDAQ_VERSION_MINOR, USBDAQ_VERSION_MAJOR) &&
              fixed->dwFileVersionLS == MAKELONG(0, USBDAQ_VERSION_PATCH),
          "usbdaq.dll has version %lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
          (unsigned long)LOWORD(fixed->dwFileVersionMS),
          (unsigned long)HIWORD(fixed->dwFileVersionLS));
    CHECK(fixed->dwFileType == VFT_DLL, "the version resource does not say DLL");
}

/* Every function by its name and by its ordinal, the same address. */
static void checkBinding(HMODULE dll, const struct Export expected[kExportCount]) {
    for (int e = 0; e < kExportCount; ++e) {
        const FARPROC byName = GetProcAddress(dll, expected[e].name);
        const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(expected[e].ordinal));
        CHECK(byName != NULL, "GetProcAddress(\"%s\") failed", expected[e].name);
        CHECK(byOrdinal == byName, "ordinal %u is not %s", expected[e].ordinal, expected[e].name);
        CHECK(expected[e].linked != NULL, "%s is not linked", expected[e].name);
    }
#if !defined(_WIN64)
    CHECK(GetProcAddress(dll, "DAQ_Open") == NULL, "an undecorated name is exported");
#endif
}

/* The import library: this program, linked with it, imports the
 * functions from usbdaq.dll by their exported names, and the loader bound
 * each to the function GetProcAddress finds under that name. */
static void checkImportLibrary(HMODULE dll, const struct Export expected[kExportCount]) {
    const HMODULE self = GetModuleHandleA(NULL);
    const BYTE *base = (const BYTE *)self;
    const IMAGE_DATA_DIRECTORY *dir = imageDirectory(self, IMAGE_DIRECTORY_ENTRY_IMPORT);
    const IMAGE_IMPORT_DESCRIPTOR *d =
        (const IMAGE_IMPORT_DESCRIPTOR *)(base + dir->VirtualAddress);
    while (d->Name != 0 && _stricmp((const char *)(base + d->Name), "usbdaq.dll") != 0) ++d;
    CHECK(d->Name != 0, "this program does not import usbdaq.dll");
    if (d->Name == 0) return;

    const IMAGE_THUNK_DATA *names = (const IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
    const IMAGE_THUNK_DATA *bound = (const IMAGE_THUNK_DATA *)(base + d->FirstThunk);
    int count = 0;
    for (; names->u1.AddressOfData != 0; ++names, ++bound, ++count) {
        CHECK(!IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal), "usbdaq.dll imported by ordinal");
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const IMAGE_IMPORT_BY_NAME *byName =
            (const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
        const char *name = (const char *)byName->Name;
        int known = 0;
        for (int e = 0; e < kExportCount; ++e) known |= strcmp(name, expected[e].name) == 0;
        CHECK(known, "the import library names \"%s\"", name);
        CHECK((ULONG_PTR)bound->u1.Function == (ULONG_PTR)GetProcAddress(dll, name),
              "the import of %s is bound elsewhere", name);
    }
    CHECK(count == kExportCount, "this program imports %d functions from usbdaq.dll", count);
}

/* Every function but DAQ_Open and DAQ_ReadCalibrator refuses a null handle
 * before anything else; DAQ_ReadCalibrator hands it to the driver, which
 * fails the write. Outputs stay untouched. */
static void checkNullHandle(const struct Api *api) {
    int ints[DAQ_RECORD_IDS] = {-7};
    int ints2[DAQ_RECORD_IDS] = {-7};
    int ints3[DAQ_RECORD_IDS] = {-7};
    double doubles[DAQ_RECORD_VALUES] = {-7.0};
    double second = -7.0;
    int count = -7;

    CHECK_STATUS(api->DAQ_Close(NULL), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_SetADCMode(NULL, 0), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_SetADCConf(NULL, 0, 1, 1), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_SetADCRate(NULL, 1000), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadADC(NULL, 0, doubles), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadADCEx(NULL, 0, 1, 10, 100, &count, doubles), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadADCs(NULL, ints, doubles), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadDgt(NULL, 0, ints), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadDgts(NULL, ints, ints2), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_WriteDgtStatus(NULL, 0, 1), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_WriteDgtPWM(NULL, 0, 1000, 50), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_SetCnterConf(NULL, 0, 1), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadCnter(NULL, 0, ints), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadCnters(NULL, ints, ints2), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadAll(NULL, ints, doubles, ints2, ints3, ints, ints2),
                 DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_WriteDACVolt(NULL, 0, 100), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_WriteDACWave(NULL, 0, 1000, 1), DAQ_ErrNullHandle);
    CHECK_STATUS(api->DAQ_ReadCalibrator(NULL, 1, 2, doubles, &second), DAQ_ErrWrite);

    CHECK(ints[0] == -7 && ints2[0] == -7 && ints3[0] == -7 && count == -7,
          "a refused call wrote an output");
    CHECK(doubles[0] == -7.0 && second == -7.0, "a refused call wrote an output");
}

/* DAQ_Open fails with DAQ_ErrOpen and leaves the caller's handle alone. */
static void checkOpenFails(const struct Api *api) {
    DAQ_Handle handle = (DAQ_Handle)&handle;
    CHECK_STATUS(api->DAQ_Open(&handle), DAQ_ErrOpen);
    CHECK(handle == (DAQ_Handle)&handle, "DAQ_Open wrote the handle when it failed");
}

/* The stand-in driver's record of how usbdaq.dll called it: calls to the
 * entry point at an ordinal, and the last scalar argument it got. */
typedef unsigned int(WINAPI *DriverLogFn)(int ordinal);
struct DriverLog {
    DriverLogFn calls;
    DriverLogFn lastArgument;
};

enum { kDriverOpen = 1, kDriverRead = 3, kDriverWrite = 4, kDriverReset = 6,
       kDriverBaudRate = 7, kDriverLatencyTimer = 29 };

static int bindDriverLog(struct DriverLog *log) {
    HMODULE driver = GetModuleHandleA("FTD2XX.dll");
    log->calls = driver == NULL ? NULL
        : (DriverLogFn)(void (*)(void))GetProcAddress(driver, MAKEINTRESOURCEA(100));
    log->lastArgument = driver == NULL ? NULL
        : (DriverLogFn)(void (*)(void))GetProcAddress(driver, MAKEINTRESOURCEA(101));
    CHECK(log->calls != NULL && log->lastArgument != NULL, "the stand-in driver keeps no log");
    return log->calls != NULL && log->lastArgument != NULL;
}

/* The stand-in driver called directly with handles it never gave out (which
 * usbdaq.dll does not pass on): a failure status, never a crash. Null
 * out-pointers are refused too. `open` is the handle of its open device. */
static void checkStandInRefusesStrangers(void *open) {
    typedef unsigned(WINAPI * OpenFn)(int, void **);
    typedef unsigned(WINAPI * HandleFn)(void *);
    typedef unsigned(WINAPI * TransferFn)(void *, void *, unsigned, unsigned *);
    typedef unsigned(WINAPI * BaudFn)(void *, unsigned);
    typedef unsigned(WINAPI * QueueFn)(void *, unsigned *);
    typedef unsigned(WINAPI * LatencyFn)(void *, unsigned char);
    HMODULE driver = GetModuleHandleA("FTD2XX.dll");
#define ENTRY(type, ordinal) \
    ((type)(void (*)(void))GetProcAddress(driver, MAKEINTRESOURCEA(ordinal)))
    const OpenFn openFn = ENTRY(OpenFn, 1);
    const HandleFn closeFn = ENTRY(HandleFn, 2);
    const TransferFn readFn = ENTRY(TransferFn, 3);
    const TransferFn writeFn = ENTRY(TransferFn, 4);
    const HandleFn resetFn = ENTRY(HandleFn, 6);
    const BaudFn baudFn = ENTRY(BaudFn, 7);
    const QueueFn queueFn = ENTRY(QueueFn, 18);
    const LatencyFn latencyFn = ENTRY(LatencyFn, 29);
#undef ENTRY
    CHECK(openFn && closeFn && readFn && writeFn && resetFn && baudFn && queueFn && latencyFn,
          "the stand-in driver lacks an entry point");
    if (!(openFn && closeFn && readFn && writeFn && resetFn && baudFn && queueFn && latencyFn)) {
        return;
    }

    unsigned char bytes[4] = {0xAA, 0x01, 0x03, 0};
    unsigned n = 0;
    void *handle = NULL;
    void *const strangers[] = {NULL, (void *)&n, (void *)((char *)open + 16)};
    for (size_t i = 0; i < sizeof strangers / sizeof strangers[0]; ++i) {
        void *const h = strangers[i];
        CHECK(closeFn(h) != 0 && resetFn(h) != 0 && baudFn(h, 115200) != 0 &&
                  latencyFn(h, 2) != 0 && queueFn(h, &n) != 0 && readFn(h, bytes, 1, &n) != 0 &&
                  writeFn(h, bytes, 3, &n) != 0,
              "stranger handle %u was accepted", (unsigned)i);
    }
    CHECK(openFn(1, &handle) != 0 && handle == NULL, "device index 1 opened");
    CHECK(openFn(0, NULL) != 0, "an open with no place for the handle succeeded");
    CHECK(queueFn(open, NULL) != 0 && readFn(open, bytes, 1, NULL) != 0 &&
              writeFn(open, NULL, 3, &n) != 0,
          "a null pointer was accepted");
}

static int addDriverDirectory(const char *dir) {
    WCHAR wide[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, dir, -1, wide, MAX_PATH) == 0) return 0;
    const int ok = AddDllDirectory(wide) != NULL;
    CHECK(ok, "AddDllDirectory(%s) failed: error %lu", dir, GetLastError());
    return ok;
}

/* ---- modes ---------------------------------------------------------------- */

static void runExports(void) {
    struct Export expected[kExportCount];
    struct Api api;
    expectedExports(expected);
    HMODULE dll = loadUsbdaq();
    if (dll == NULL) return;
    checkExportTable(dll, expected);
    checkImports(dll);
    checkBinding(dll, expected);
    checkImportLibrary(dll, expected);
    checkVersion(dll);
    CHECK(bindByOrdinal(dll, &api), "an ordinal did not bind");

    CHECK(!driverLoaded(), "FTD2XX.dll is loaded before any DAQ_Open");
    checkOpenFails(&api);
    checkOpenFails(&api); /* the driver DLL is looked for again, still absent */
    CHECK(!driverLoaded(), "an FTD2XX.dll outside the application and system folders was loaded");
    checkNullHandle(&api);
    FreeLibrary(dll);
}

static void runIncomplete(const char *dir) {
    struct Api api;
    HMODULE dll = loadUsbdaq();
    if (dll == NULL || !bindByOrdinal(dll, &api) || !addDriverDirectory(dir)) return;
    /* The DLL is there: it can be loaded by the same search usbdaq.dll uses. */
    HMODULE probe = LoadLibraryExA("FTD2XX.dll", NULL, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    CHECK(probe != NULL, "the incomplete FTD2XX.dll cannot be found in %s", dir);
    if (probe != NULL) FreeLibrary(probe);

    checkOpenFails(&api);
    CHECK(!driverLoaded(), "the incomplete FTD2XX.dll was kept loaded");
    FreeLibrary(dll);
}

enum { kSeriesSamples = 200 };

/* The virtual module the stand-in driver makes: DC levels on inputs 0 and 1,
 * input 2 wired to analog output 0. */
static const char kModuleOptions[] = "seed=11 ch0=dc:1.25 ch1=dc:-2.5 ch2=dac:0";
static const double kCh0Volts = 1.25;
static const double kCh1Volts = -2.5;
static const double kVoltsTolerance = 1e-5; /* a 24-bit sample at +-10 V is 1.2e-6 V */

/* Index of `id` in a count-prefixed id array, or -1. */
static int recordOf(const int *ids, int id) {
    for (int i = 1; i <= ids[0]; ++i) {
        if (ids[i] == id) return i - 1;
    }
    return -1;
}

static void driveAnalogInputs(const struct Api *api, DAQ_Handle h) {
    double volts = 0.0;
    CHECK_STATUS(api->DAQ_ReadADC(h, 0, &volts), DAQ_ErrNotConfigured);
    CHECK_STATUS(api->DAQ_SetADCMode(h, 0), DAQ_Ok);
    CHECK_STATUS(api->DAQ_SetADCRate(h, 2000), DAQ_Ok);
    CHECK_STATUS(api->DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    CHECK_STATUS(api->DAQ_SetADCConf(h, 1, 1, 2), DAQ_Ok);
    CHECK_STATUS(api->DAQ_SetADCConf(h, 3, 0, 1), DAQ_Ok);

    CHECK_STATUS(api->DAQ_ReadADC(h, 0, &volts), DAQ_Ok);
    CHECK_NEAR(volts, kCh0Volts, kVoltsTolerance);
    CHECK_STATUS(api->DAQ_ReadADC(h, 1, &volts), DAQ_Ok);
    CHECK_NEAR(volts, kCh1Volts, kVoltsTolerance);
    CHECK_STATUS(api->DAQ_ReadADC(h, 3, &volts), DAQ_ErrInvalid); /* configured, disabled */

    static double series[kSeriesSamples + 1];
    int count = -1;
    series[kSeriesSamples] = -99.0;
    /* flag set: settingA samples, settingB microseconds apart */
    CHECK_STATUS(api->DAQ_ReadADCEx(h, 1, 1, kSeriesSamples, 50, &count, series), DAQ_Ok);
    CHECK(count == kSeriesSamples, "DAQ_ReadADCEx gave %d samples", count);
    for (int i = 0; i < count && i < kSeriesSamples; ++i) {
        CHECK_NEAR(series[i], kCh1Volts, kVoltsTolerance);
    }
    CHECK(series[kSeriesSamples] == -99.0, "DAQ_ReadADCEx wrote past the samples asked for");

    int channels[DAQ_RECORD_IDS];
    double values[DAQ_RECORD_VALUES];
    CHECK_STATUS(api->DAQ_ReadADCs(h, channels, values), DAQ_Ok);
    CHECK(channels[0] == 2, "DAQ_ReadADCs reported %d channels", channels[0]);
    const int at0 = recordOf(channels, 0);
    const int at1 = recordOf(channels, 1);
    CHECK(at0 >= 0 && at1 >= 0, "DAQ_ReadADCs lacks channel 0 or 1");
    if (at0 >= 0) CHECK_NEAR(values[at0], kCh0Volts, kVoltsTolerance);
    if (at1 >= 0) CHECK_NEAR(values[at1], kCh1Volts, kVoltsTolerance);

    /* A new mode forgets every channel. */
    CHECK_STATUS(api->DAQ_SetADCMode(h, 1), DAQ_Ok);
    CHECK_STATUS(api->DAQ_ReadADC(h, 0, &volts), DAQ_ErrNotConfigured);
    CHECK_STATUS(api->DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
}

static void driveOutputsAndCounters(const struct Api *api, DAQ_Handle h) {
    /* Analog output 0 loops back to input 2: 16384 of 32768 is half of 10 V. */
    double volts = 0.0;
    CHECK_STATUS(api->DAQ_SetADCConf(h, 2, 1, 1), DAQ_Ok);
    CHECK_STATUS(api->DAQ_WriteDACVolt(h, 0, 16384), DAQ_Ok);
    CHECK_STATUS(api->DAQ_ReadADC(h, 2, &volts), DAQ_Ok);
    CHECK_NEAR(volts, 5.0, kVoltsTolerance);
    CHECK_STATUS(api->DAQ_WriteDACVolt(h, 0, -8192), DAQ_Ok);
    CHECK_STATUS(api->DAQ_ReadADC(h, 2, &volts), DAQ_Ok);
    CHECK_NEAR(volts, -2.5, kVoltsTolerance);
    CHECK_STATUS(api->DAQ_WriteDACWave(h, 1, 1000, 1), DAQ_Ok);

    /* A digital output reads back at the level driven. */
    int state = -1;
    CHECK_STATUS(api->DAQ_WriteDgtStatus(h, 9, 1), DAQ_Ok);
    CHECK_STATUS(api->DAQ_ReadDgt(h, 9, &state), DAQ_Ok);
    CHECK(state == 1, "line 9 reads %d after being driven high", state);
    CHECK_STATUS(api->DAQ_WriteDgtStatus(h, 9, 0), DAQ_Ok);
    CHECK_STATUS(api->DAQ_ReadDgt(h, 9, &state), DAQ_Ok);
    CHECK(state == 0, "line 9 reads %d after being driven low", state);

    int lines[DAQ_RECORD_IDS];
    int states[DAQ_RECORD_VALUES];
    CHECK_STATUS(api->DAQ_WriteDgtStatus(h, 10, 1), DAQ_Ok);
    CHECK_STATUS(api->DAQ_ReadDgts(h, lines, states), DAQ_Ok);
    CHECK(lines[0] == 16, "DAQ_ReadDgts reported %d lines", lines[0]);
    const int at10 = recordOf(lines, 10);
    CHECK(at10 >= 0 && states[at10] == 1, "DAQ_ReadDgts does not show line 10 high");

    /* The duty must lie in 1..99. */
    CHECK_STATUS(api->DAQ_WriteDgtPWM(h, 12, 1000, 0), DAQ_ErrInvalid);
    CHECK_STATUS(api->DAQ_WriteDgtPWM(h, 12, 1000, 1), DAQ_Ok);
    CHECK_STATUS(api->DAQ_WriteDgtPWM(h, 12, 1000, 99), DAQ_Ok);
    CHECK_STATUS(api->DAQ_WriteDgtPWM(h, 12, 1000, 100), DAQ_ErrInvalid);

    /* Counter 1 counts the rising edges of line 1: a 1 ms PWM on it for a
     * while, then the counter stopped holds its value. */
    int value = -1;
    int again = -2;
    CHECK_STATUS(api->DAQ_SetCnterConf(h, 1, 1), DAQ_Ok);
    CHECK_STATUS(api->DAQ_WriteDgtPWM(h, 1, 1000, 50), DAQ_Ok); /* 1000 us period */
    Sleep(30);
    CHECK_STATUS(api->DAQ_SetCnterConf(h, 1, 0), DAQ_Ok);
    CHECK_STATUS(api->DAQ_ReadCnter(h, 1, &value), DAQ_Ok);
    CHECK(value >= 10, "counter 1 counted %d edges of a 1 kHz PWM in 30 ms", value);
    Sleep(5);
    CHECK_STATUS(api->DAQ_ReadCnter(h, 1, &again), DAQ_Ok);
    CHECK(again == value, "stopped counter 1 moved from %d to %d", value, again);

    int counters[DAQ_RECORD_IDS];
    int counts[DAQ_RECORD_VALUES];
    CHECK_STATUS(api->DAQ_ReadCnters(h, counters, counts), DAQ_Ok);
    CHECK(counters[0] == 4, "DAQ_ReadCnters reported %d counters", counters[0]);
    const int at1 = recordOf(counters, 1);
    CHECK(at1 >= 0 && counts[at1] == value, "DAQ_ReadCnters disagrees on counter 1");

    /* The snapshot: inputs 0 and 2 enabled, sixteen lines, four counters. */
    int adcIds[DAQ_SNAPSHOT_IDS], dgtIds[DAQ_SNAPSHOT_IDS], cntIds[DAQ_SNAPSHOT_IDS];
    double adcVolts[DAQ_SNAPSHOT_VALUES];
    int dgtStates[DAQ_SNAPSHOT_VALUES], cntValues[DAQ_SNAPSHOT_VALUES];
    CHECK_STATUS(api->DAQ_ReadAll(h, adcIds, adcVolts, dgtIds, dgtStates, cntIds, cntValues),
                 DAQ_Ok);
    CHECK(adcIds[0] == 2 && dgtIds[0] == 16 && cntIds[0] == 4,
          "DAQ_ReadAll reported %d analog, %d digital, %d counter records", adcIds[0],
          dgtIds[0], cntIds[0]);
    const int snap0 = recordOf(adcIds, 0);
    CHECK(snap0 >= 0, "DAQ_ReadAll lacks input 0");
    if (snap0 >= 0) CHECK_NEAR(adcVolts[snap0], kCh0Volts, kVoltsTolerance);
    const int snapCnt = recordOf(cntIds, 1);
    CHECK(snapCnt >= 0 && cntValues[snapCnt] == value, "DAQ_ReadAll disagrees on counter 1");

    /* The module's calibration pair for selectors (10, 3): 1 + 7/4096 and
     * 12.5 millionths. */
    double first = 0.0;
    double second = 0.0;
    CHECK_STATUS(api->DAQ_ReadCalibrator(h, 10, 3, &first, &second), DAQ_Ok);
    CHECK_NEAR(first, 1.0 + 7.0 / 4096.0, 1e-12);
    CHECK_NEAR(second, 12.5e-6, 1e-12);
}

/* Every function on an open module, then the handle's end. */
static void driveModule(const struct Api *api, DAQ_Handle h) {
    driveAnalogInputs(api, h);
    driveOutputsAndCounters(api, h);

    /* A handle the driver never issued fails in the driver, not in a crash. */
    int state = -1;
    double first = -7.0, second = -7.0;
    CHECK_STATUS(api->DAQ_ReadDgt((DAQ_Handle)&state, 0, &state), DAQ_ErrWrite);
    CHECK_STATUS(api->DAQ_ReadCalibrator(NULL, 1, 2, &first, &second), DAQ_ErrWrite);
    CHECK(state == -1 && first == -7.0 && second == -7.0, "a failed read wrote an output");

    CHECK_STATUS(api->DAQ_Close(h), DAQ_Ok);
    /* The closed handle is unknown to the driver now. */
    CHECK_STATUS(api->DAQ_WriteDgtStatus(h, 0, 1), DAQ_ErrWrite);

    /* Open again: the channel configurations are forgotten. */
    DAQ_Handle again = NULL;
    double volts = 0.0;
    CHECK_STATUS(api->DAQ_Open(&again), DAQ_Ok);
    if (again != NULL) {
        CHECK_STATUS(api->DAQ_ReadADC(again, 0, &volts), DAQ_ErrNotConfigured);
        CHECK_STATUS(api->DAQ_Close(again), DAQ_Ok);
    }
}

static void runModule(const char *dir) {
    struct Api api;
    HMODULE dll = loadUsbdaq();
    if (dll == NULL || !bindByOrdinal(dll, &api)) return;

    /* Not yet findable: the first open fails, a later one looks again. */
    checkOpenFails(&api);
    if (!addDriverDirectory(dir)) return;

    /* Options the stand-in cannot read: its open fails, and so DAQ_Open. */
    SetEnvironmentVariableA("USBDAQ_SIM_OPTIONS", "no-such-option=1");
    checkOpenFails(&api);
    CHECK(driverLoaded(), "the stand-in FTD2XX.dll was not loaded");

    struct DriverLog log;
    if (!bindDriverLog(&log)) return;

    /* Opening: device 0, one reset, the latency timer at 2 ms; a module that
     * echoes at once leaves the baud rate alone. */
    SetEnvironmentVariableA("USBDAQ_SIM_OPTIONS", kModuleOptions);
    const unsigned opens = log.calls(kDriverOpen);
    const unsigned resets = log.calls(kDriverReset);
    const unsigned latencies = log.calls(kDriverLatencyTimer);
    const unsigned bauds = log.calls(kDriverBaudRate);
    DAQ_Handle h = NULL;
    CHECK_STATUS(api.DAQ_Open(&h), DAQ_Ok);
    CHECK(h != NULL, "DAQ_Open gave a null handle");
    if (h == NULL) return;
    CHECK(log.calls(kDriverOpen) == opens + 1 && log.lastArgument(kDriverOpen) == 0,
          "DAQ_Open did not open device index 0 once");
    CHECK(log.calls(kDriverReset) == resets + 1, "DAQ_Open reset the device %u times",
          log.calls(kDriverReset) - resets);
    CHECK(log.calls(kDriverLatencyTimer) == latencies + 1 &&
              log.lastArgument(kDriverLatencyTimer) == 2,
          "DAQ_Open set the latency timer %u times, last to %u ms",
          log.calls(kDriverLatencyTimer) - latencies, log.lastArgument(kDriverLatencyTimer));
    CHECK(log.calls(kDriverBaudRate) == bauds, "DAQ_Open set the baud rate");
    checkStandInRefusesStrangers(h);

    /* A second open finds device 0 taken. */
    checkOpenFails(&api);

    driveModule(&api, h);
    /* Every read asks for no more than the 512-byte receive chunk holds. */
    CHECK(log.lastArgument(kDriverRead) >= 1 && log.lastArgument(kDriverRead) <= 512,
          "the last read asked for %u bytes", log.lastArgument(kDriverRead));

    /* A closed or made-up handle is refused before the driver DLL sees it. */
    const unsigned writes = log.calls(kDriverWrite);
    int state = -1;
    double first = 0.0, second = 0.0;
    CHECK_STATUS(api.DAQ_ReadDgt(h, 0, &state), DAQ_ErrWrite);
    CHECK_STATUS(api.DAQ_ReadCalibrator((DAQ_Handle)&log, 1, 2, &first, &second), DAQ_ErrWrite);
    CHECK(log.calls(kDriverWrite) == writes, "%u writes with unknown handles reached the DLL",
          log.calls(kDriverWrite) - writes);
    FreeLibrary(dll);
}

/* A module that answers only at 57600 baud: the plain handshake gives up
 * after 5 s, then the baud search sets 115200, 19200 and 57600 and finds it. */
static void runBaudSearch(const char *dir) {
    struct Api api;
    struct DriverLog log;
    HMODULE dll = loadUsbdaq();
    if (dll == NULL || !bindByOrdinal(dll, &api) || !addDriverDirectory(dir)) return;
    SetEnvironmentVariableA("USBDAQ_SIM_OPTIONS", "baud=57600 ch0=dc:1.25");
    DAQ_Handle h = NULL;
    double volts = 0.0;
    CHECK_STATUS(api.DAQ_Open(&h), DAQ_Ok);
    if (h == NULL || !bindDriverLog(&log)) return;
    /* 115200, 19200, 57600: found on the first round unless a loaded machine
     * let a 100 ms ping window pass unpolled, then on a later one. */
    const unsigned bauds = log.calls(kDriverBaudRate);
    CHECK(bauds >= 3 && bauds % 3 == 0 && log.lastArgument(kDriverBaudRate) == 57600,
          "the baud rate was set %u times, last to %u", bauds, log.lastArgument(kDriverBaudRate));
    CHECK_STATUS(api.DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    CHECK_STATUS(api.DAQ_ReadADC(h, 0, &volts), DAQ_Ok);
    CHECK_NEAR(volts, kCh0Volts, kVoltsTolerance);
    CHECK_STATUS(api.DAQ_Close(h), DAQ_Ok);
    FreeLibrary(dll);
}

/* The layout a user ships: program, usbdaq.dll and FTD2XX.dll in one folder. */
static void runBeside(void) {
    struct Api api;
    HMODULE dll = loadUsbdaq();
    if (dll == NULL || !bindByOrdinal(dll, &api)) return;
    SetEnvironmentVariableA("USBDAQ_SIM_OPTIONS", kModuleOptions);
    DAQ_Handle h = NULL;
    double volts = 0.0;
    CHECK_STATUS(api.DAQ_Open(&h), DAQ_Ok);
    if (h == NULL) return;

    char program[MAX_PATH], driver[MAX_PATH];
    const DWORD n = GetModuleFileNameA(NULL, program, MAX_PATH);
    const DWORD m = GetModuleFileNameA(GetModuleHandleA("FTD2XX.dll"), driver, MAX_PATH);
    char *slash = strrchr(program, '\\');
    if (slash != NULL) strcpy(slash + 1, "FTD2XX.dll");
    CHECK(n > 0 && m > 0 && _stricmp(program, driver) == 0, "the driver DLL came from %s", driver);

    CHECK_STATUS(api.DAQ_SetADCConf(h, 0, 1, 1), DAQ_Ok);
    CHECK_STATUS(api.DAQ_ReadADC(h, 0, &volts), DAQ_Ok);
    CHECK_NEAR(volts, kCh0Volts, kVoltsTolerance);
    CHECK_STATUS(api.DAQ_Close(h), DAQ_Ok);
    FreeLibrary(dll);
}

/* The setting that once chose a virtual module inside usbdaq.dll chooses
 * nothing: the DLL reads no setting, and without a driver DLL where it looks
 * DAQ_Open fails. A virtual module is the stand-in FTD2XX.dll's business. */
static void runSettingSim(void) {
    struct Api api;
    HMODULE dll = loadUsbdaq();
    if (dll == NULL || !bindByOrdinal(dll, &api)) return;
    char options[sizeof kModuleOptions + 32];
    snprintf(options, sizeof options, "USBDAQ_SIM_OPTIONS=%s", kModuleOptions);
    CHECK(_putenv("USBDAQ_DEVICE=sim") == 0 && _putenv(options) == 0, "_putenv failed");
    checkOpenFails(&api);
    CHECK(!driverLoaded(), "an FTD2XX.dll outside the application and system folders was loaded");
    FreeLibrary(dll);
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "exports") == 0) {
        runExports();
    } else if (argc == 3 && strcmp(argv[1], "incomplete") == 0) {
        runIncomplete(argv[2]);
    } else if (argc == 3 && strcmp(argv[1], "module") == 0) {
        runModule(argv[2]);
    } else if (argc == 3 && strcmp(argv[1], "baud") == 0) {
        runBaudSearch(argv[2]);
    } else if (argc == 2 && strcmp(argv[1], "beside") == 0) {
        runBeside();
    } else if (argc == 2 && strcmp(argv[1], "sim") == 0) {
        runSettingSim();
    } else {
        printf("usage: %s exports | beside | incomplete DIR | module DIR | baud DIR | sim\n",
               argv[0]);
        return 2;
    }
    printf("%s: %d checks, %d failed\n", argv[1], checks, failures);
    return failures == 0 ? 0 : 1;
}
