// Load and unload hooks of the shared library.
#include "api/process_state.h"

#if defined(_WIN32)
#include <windows.h>

// Thread notices match neither test and change nothing. Returning TRUE on attach lets the load
// succeed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) usbdaq::api::processAttach();
    if (reason == DLL_PROCESS_DETACH) usbdaq::api::processDetach();
    return TRUE;
}
#else
__attribute__((constructor)) static void usbdaqLoad() { usbdaq::api::processAttach(); }
// Runs at dlclose or at process exit, whichever unloads the library.
__attribute__((destructor)) static void usbdaqUnload() { usbdaq::api::processDetach(); }
#endif
