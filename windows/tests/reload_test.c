/*
 * usbdaq.dll loaded, used, unloaded and loaded again by a program that binds
 * it only at run time, as plug-in hosts do: the unload hook releases the
 * process-wide state without harm and the next load works as the first. Runs
 * beside the stand-in FTD2XX.dll, whose virtual module the first load leaves
 * powered for the next.
 */
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "usbdaq.h"

static int failures;

static void check(int ok, const char *what, int round) {
    if (!ok) {
        ++failures;
        printf("FAIL round %d: %s\n", round, what);
    }
}

typedef __typeof__(&DAQ_Open) OpenFn;
typedef __typeof__(&DAQ_Close) CloseFn;
typedef __typeof__(&DAQ_SetADCConf) SetADCConfFn;
typedef __typeof__(&DAQ_ReadADC) ReadADCFn;

#define BIND(dll, type, ordinal) \
    ((type)(void (*)(void))GetProcAddress((dll), MAKEINTRESOURCEA(ordinal)))

/* One load of the DLL: open, configure, read, close, unload. */
static void loadAndUse(int n) {
    HMODULE dll = LoadLibraryA("usbdaq.dll");
    check(dll != NULL, "LoadLibrary(usbdaq.dll) failed", n);
    if (dll == NULL) return;
    const OpenFn daqOpen = BIND(dll, OpenFn, 2);
    const CloseFn daqClose = BIND(dll, CloseFn, 1);
    const SetADCConfFn daqSetADCConf = BIND(dll, SetADCConfFn, 12);
    const ReadADCFn daqReadADC = BIND(dll, ReadADCFn, 3);
    check(daqOpen && daqClose && daqSetADCConf && daqReadADC, "an ordinal did not bind", n);
    if (daqOpen && daqClose && daqSetADCConf && daqReadADC) {
        DAQ_Handle h = NULL;
        double volts = 0.0;
        check(daqOpen(&h) == DAQ_Ok && h != NULL, "DAQ_Open failed", n);
        check(daqSetADCConf(h, 0, 1, 1) == DAQ_Ok, "DAQ_SetADCConf failed", n);
        check(daqReadADC(h, 0, &volts) == DAQ_Ok && fabs(volts - 1.25) <= 1e-5,
              "channel 0 did not read 1.25 V", n);
        check(daqClose(h) == DAQ_Ok, "DAQ_Close failed", n);
    }
    check(FreeLibrary(dll) != 0, "FreeLibrary failed", n);
    check(GetModuleHandleA("usbdaq.dll") == NULL, "usbdaq.dll stayed loaded", n);
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (_putenv("USBDAQ_SIM_OPTIONS=ch0=dc:1.25") != 0) {
        printf("FAIL: _putenv\n");
        return 1;
    }
    for (int n = 1; n <= 3; ++n) loadAndUse(n);
    printf("reload: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
