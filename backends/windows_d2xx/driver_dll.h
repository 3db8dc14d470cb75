// Where the library looks for the USB-serial chip's driver DLL, FTD2XX.dll:
// beside the application and in the system folder, where the vendor's
// installer puts it, and never in the current folder or on PATH, so that a
// stray or planted FTD2XX.dll there cannot be loaded into the process.
#pragma once

#include <windows.h>

namespace usbdaq::driver {

// The loaded DLL, or null when neither folder has it.
HMODULE loadDriverDll();

// The same two folders by full path: for a Windows whose loader does not know
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS (Windows 7 without its 2011 loader update),
// whose ordinary search would also look in the current folder and on PATH.
HMODULE loadDriverDllByPath();

}  // namespace usbdaq::driver
